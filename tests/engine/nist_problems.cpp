// Reference problems with certified results: file reader, models, and a fit by ftva05 set up
// as the fit driver sets it up.
#include "tests/engine/nist_problems.h"

#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <limits>
#include <system_error>
#include <type_traits>

#include "runtime/channel.h"

namespace fitpkg::nist {

namespace {

struct NamedModel {
  std::string_view name;
  Model model;
};

// Names must match exactly, including case. Problems that share a formula map to one model, as
// BoxBOD does to kMisra1a. kPeakOnSlope has no row, so model_of cannot yield it.
constexpr std::array kNamedModels = {
    NamedModel{"Misra1a", Model::kMisra1a},   NamedModel{"BoxBOD", Model::kMisra1a},
    NamedModel{"Misra1b", Model::kMisra1b},   NamedModel{"Misra1c", Model::kMisra1c},
    NamedModel{"Misra1d", Model::kMisra1d},   NamedModel{"Chwirut1", Model::kChwirut},
    NamedModel{"Chwirut2", Model::kChwirut},  NamedModel{"DanWood", Model::kDanWood},
    NamedModel{"Gauss1", Model::kGauss},      NamedModel{"Gauss2", Model::kGauss},
    NamedModel{"Gauss3", Model::kGauss},      NamedModel{"Eckerle4", Model::kEckerle4},
    NamedModel{"Rat42", Model::kRat42},       NamedModel{"Rat43", Model::kRat43},
    NamedModel{"MGH09", Model::kMGH09},       NamedModel{"MGH10", Model::kMGH10},
    NamedModel{"MGH17", Model::kMGH17},       NamedModel{"Thurber", Model::kThurber},
    NamedModel{"Hahn1", Model::kThurber},     NamedModel{"Kirby2", Model::kKirby2},
    NamedModel{"Lanczos1", Model::kLanczos},  NamedModel{"Lanczos2", Model::kLanczos},
    NamedModel{"Lanczos3", Model::kLanczos},  NamedModel{"Bennett5", Model::kBennett5},
    NamedModel{"Roszman1", Model::kRoszman1}, NamedModel{"ENSO", Model::kENSO},
};

// Splits a line into blank-separated words.
std::vector<std::string_view> words(std::string_view line) {
  // The words are views into the caller's text, so they hold only until that line is changed or
  // read over.
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    // j equals i only when trailing blanks ran to the end of the line; the test keeps an empty
    // word from being added.
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

// Reads a whole word as a number of type T (correctly rounded from the text); false otherwise.
template <class T>
bool to_number(std::string_view word, T& value) {
  const char* end = word.data() + word.size();
  std::from_chars_result r;
  if constexpr (std::is_floating_point_v<T>) {
    r = std::from_chars(word.data(), end, value, std::chars_format::general);
  } else {
    r = std::from_chars(word.data(), end, value);
  }
  // The parse must also stop exactly at the end of the word: "10.07Q0" reads as 10.07 and halts at
  // the Q, so it is refused. In such a case value has already been written, so callers must go by
  // the result and not by value.
  return r.ec == std::errc() && r.ptr == end;
}

// The text after `label` when the line starts with it (after blanks).
bool after_label(std::string_view line, std::string_view label, std::string_view& rest) {
  // Only spaces are skipped here, not tabs. An empty or all-blank line gives npos and never
  // matches.
  const std::size_t start = line.find_first_not_of(' ');
  if (start == std::string_view::npos || line.substr(start, label.size()) != label) return false;
  rest = line.substr(start + label.size());
  return true;
}

}  // namespace

// Each count is one more than the highest index of b that model_values reads for that model (kENSO
// reads up to b[8], so 9). Change the two together, since read_problem uses this count to make
// sure a file supplies enough parameters.
int parameter_count(Model model) {
  switch (model) {
    case Model::kMisra1a:
    case Model::kMisra1b:
    case Model::kMisra1c:
    case Model::kMisra1d:
    case Model::kDanWood:
      return 2;
    case Model::kChwirut:
    case Model::kEckerle4:
    case Model::kRat42:
    case Model::kMGH10:
    case Model::kBennett5:
      return 3;
    case Model::kRat43:
    case Model::kMGH09:
    case Model::kRoszman1:
      return 4;
    case Model::kMGH17:
    case Model::kKirby2:
    case Model::kPeakOnSlope:
      return 5;
    case Model::kLanczos:
      return 6;
    case Model::kThurber:
      return 7;
    case Model::kGauss:
      return 8;
    case Model::kENSO:
      return 9;
  }
  return 0;
}

// A linear search of the table; model is left untouched when the name is not found.
bool model_of(std::string_view name, Model& model) {
  for (const NamedModel& nm : kNamedModels) {
    if (nm.name == name) {
      model = nm.model;
      return true;
    }
  }
  return false;
}

bool read_problem(const std::string& path, Problem& problem, std::string& error) {
  std::ifstream in(path);
  if (!in) {
    error = "cannot open " + path;
    return false;
  }
  // Clears whatever an earlier read left, since the vectors below are only appended to. A file
  // that cannot be opened leaves problem as it was, while a later failure leaves it partly filled.
  problem = Problem{};
  // -1 stands for a count that is absent or unreadable; the last check refuses it together with a
  // count of 0.
  long observations = -1;
  bool have_ssq = false;
  int data_labels = 0;  // lines begun by "Data:" so far; the data follow the second
  std::string line;
  long line_number = 0;
  while (std::getline(in, line)) {
    ++line_number;
    // getline removes only the newline. A carriage return left behind would stick to the last
    // word, and to_number would then refuse that word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string_view rest;
    // From the second "Data:" line on, labels are no longer looked for: a line is either blank or
    // a y, x pair, and anything else ends the read.
    if (data_labels >= 2) {
      const std::vector<std::string_view> w = words(line);
      if (w.empty()) continue;
      float yf = 0.0f;
      float xf = 0.0f;
      double yd = 0.0;
      double xd = 0.0;
      // Each word is parsed twice from the text, once per precision. Narrowing the double to float
      // instead would round twice and could miss the nearest float.
      if (w.size() != 2 || !to_number(w[0], yf) || !to_number(w[1], xf) || !to_number(w[0], yd) ||
          !to_number(w[1], xd)) {
        error = path + ":" + std::to_string(line_number) + ": not a y, x pair";
        return false;
      }
      problem.y.push_back(yf);
      problem.x.push_back(xf);
      problem.y_double.push_back(yd);
      problem.x_double.push_back(xd);
      continue;
    }
    // Matches only at the very start of the line, unlike the labels below, which may be indented.
    if (line.rfind("Data:", 0) == 0) {
      ++data_labels;
    } else if (after_label(line, "Dataset Name:", rest)) {
      const std::vector<std::string_view> w = words(rest);
      // Only the first word is kept: "Misra1a           (Misra1a.dat)" gives "Misra1a", the form
      // model_of looks up.
      if (!w.empty()) problem.name = std::string(w[0]);
    } else if (after_label(line, "Residual Sum of Squares:", rest)) {
      const std::vector<std::string_view> w = words(rest);
      have_ssq = w.size() == 1 && to_number(w[0], problem.certified_ssq);
    } else if (after_label(line, "Number of Observations:", rest)) {
      const std::vector<std::string_view> w = words(rest);
      // The reset matters after a partial parse, which may already have stored a number in
      // observations.
      if (w.size() != 1 || !to_number(w[0], observations)) observations = -1;
    } else {
      // A parameter line: "b<k> =" and four numbers.
      const std::vector<std::string_view> w = words(line);
      // "b1", "=" and four numbers make six words. A line of another shape is taken as plain text
      // and skipped without an error; a parameter lost that way shows up in the numbering of the
      // next one or in the count check below.
      if (w.size() == 6 && w[0].size() >= 2 && w[0][0] == 'b' && w[1] == "=") {
        int k = 0;
        float s1 = 0.0f;
        float s2 = 0.0f;
        double cert = 0.0;
        double sd = 0.0;
        // n() is the size of certified, which grows by one with each accepted line, so k must run
        // 1, 2, 3 and so on without gaps or repeats. If b1 is missing, b2 arrives with k = 2 where
        // 1 is expected and is refused.
        if (!to_number(w[0].substr(1), k) || k != problem.n() + 1 || !to_number(w[2], s1) ||
            !to_number(w[3], s2) || !to_number(w[4], cert) || !to_number(w[5], sd)) {
          error = path + ":" + std::to_string(line_number) + ": bad parameter line";
          return false;
        }
        problem.start1.push_back(s1);
        problem.start2.push_back(s2);
        problem.certified.push_back(cert);
        problem.certified_sd.push_back(sd);
      }
    }
  }
  // The checks build on each other: the model is found from the name, and the parameter count is
  // judged against the model.
  if (problem.name.empty()) {
    error = path + ": no dataset name";
    return false;
  }
  if (!model_of(problem.name, problem.model)) {
    error = path + ": no model for " + problem.name;
    return false;
  }
  if (problem.n() != parameter_count(problem.model)) {
    error = path + ": " + std::to_string(problem.n()) + " parameters, the model has " +
            std::to_string(parameter_count(problem.model));
    return false;
  }
  if (!have_ssq) {
    error = path + ": no residual sum of squares";
    return false;
  }
  // Catches a truncated or overlong data section, such as 13 pairs read where 14 are stated.
  if (observations <= 0 || observations != problem.m()) {
    error = path + ": " + std::to_string(problem.m()) + " observations read, " +
            std::to_string(observations) + " stated";
    return false;
  }
  return true;
}

// b needs parameter_count(model) entries, x and yc need m. b is indexed from 0, so b[0] is the b1
// of the formulas in the header.
template <class Real>
void model_values(Model model, const Real b[], int m, const Real x[], Real yc[]) {
  using std::atan;
  using std::cos;
  using std::exp;
  using std::pow;
  using std::sin;
  // The constants are converted to Real up front, because one double literal in a formula would
  // promote the float version to double and change its rounding.
  const Real one = Real(1);
  const Real two = Real(2);
  const Real half = Real(0.5);
  const Real pi = Real(3.14159265358979323846);
  switch (model) {
    case Model::kMisra1a:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * (one - exp(-b[1] * x[j]));
      return;
    case Model::kMisra1b:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * (one - pow(one + b[1] * x[j] / two, -two));
      return;
    case Model::kMisra1c:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * (one - pow(one + two * b[1] * x[j], -half));
      return;
    case Model::kMisra1d:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * b[1] * x[j] * pow(one + b[1] * x[j], -one);
      return;
    case Model::kChwirut:
      for (int j = 0; j < m; ++j) yc[j] = exp(-b[0] * x[j]) / (b[1] + b[2] * x[j]);
      return;
    case Model::kDanWood:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * pow(x[j], b[1]);
      return;
    case Model::kGauss:
      for (int j = 0; j < m; ++j) {
        const Real u = x[j] - b[3];
        const Real v = x[j] - b[6];
        yc[j] = b[0] * exp(-b[1] * x[j]) + b[2] * exp(-(u * u) / (b[4] * b[4])) +
                b[5] * exp(-(v * v) / (b[7] * b[7]));
      }
      return;
    case Model::kEckerle4:
      for (int j = 0; j < m; ++j) {
        const Real t = (x[j] - b[2]) / b[1];
        yc[j] = (b[0] / b[1]) * exp(-half * (t * t));
      }
      return;
    case Model::kRat42:
      for (int j = 0; j < m; ++j) yc[j] = b[0] / (one + exp(b[1] - b[2] * x[j]));
      return;
    case Model::kRat43:
      for (int j = 0; j < m; ++j) yc[j] = b[0] / pow(one + exp(b[1] - b[2] * x[j]), one / b[3]);
      return;
    case Model::kMGH09:
      for (int j = 0; j < m; ++j) {
        const Real xx = x[j] * x[j];
        yc[j] = b[0] * (xx + x[j] * b[1]) / (xx + x[j] * b[2] + b[3]);
      }
      return;
    case Model::kMGH10:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * exp(b[1] / (x[j] + b[2]));
      return;
    case Model::kMGH17:
      for (int j = 0; j < m; ++j)
        yc[j] = b[0] + b[1] * exp(-x[j] * b[3]) + b[2] * exp(-x[j] * b[4]);
      return;
    case Model::kThurber:
      for (int j = 0; j < m; ++j) {
        const Real t = x[j];
        yc[j] = (b[0] + b[1] * t + b[2] * (t * t) + b[3] * (t * t * t)) /
                (one + b[4] * t + b[5] * (t * t) + b[6] * (t * t * t));
      }
      return;
    case Model::kKirby2:
      for (int j = 0; j < m; ++j) {
        const Real t = x[j];
        yc[j] = (b[0] + b[1] * t + b[2] * (t * t)) / (one + b[3] * t + b[4] * (t * t));
      }
      return;
    case Model::kLanczos:
      for (int j = 0; j < m; ++j) {
        yc[j] = b[0] * exp(-b[1] * x[j]) + b[2] * exp(-b[3] * x[j]) + b[4] * exp(-b[5] * x[j]);
      }
      return;
    case Model::kBennett5:
      for (int j = 0; j < m; ++j) yc[j] = b[0] * pow(b[1] + x[j], -one / b[2]);
      return;
    case Model::kRoszman1:
      for (int j = 0; j < m; ++j) yc[j] = b[0] - b[1] * x[j] - atan(b[2] / (x[j] - b[3])) / pi;
      return;
    case Model::kENSO:
      for (int j = 0; j < m; ++j) {
        const Real a = two * pi * x[j];
        // The first cycle has the fixed period 12; b[3] and b[6] are the fitted periods of the
        // other two, each followed by its own cosine and sine amplitudes.
        yc[j] = b[0] + b[1] * cos(a / Real(12)) + b[2] * sin(a / Real(12)) + b[4] * cos(a / b[3]) +
                b[5] * sin(a / b[3]) + b[7] * cos(a / b[6]) + b[8] * sin(a / b[6]);
      }
      return;
    case Model::kPeakOnSlope:
      for (int j = 0; j < m; ++j) {
        const Real t = (x[j] - b[0]) / b[1];
        yc[j] = b[4] * exp(-half * t * t) + b[2] + b[3] * x[j];
      }
      return;
  }
}

// The template's body is in this source file only, so other files link to these two
// instantiations. Another Real type needs its own line here.
template void model_values<float>(Model, const float[], int, const float[], float[]);
template void model_values<double>(Model, const double[], int, const double[], double[]);

// The model values are written into f and the observations subtracted in place, so f must hold m()
// entries and no scratch array is needed.
void residuals(const Problem& problem, const float b[], float f[]) {
  const int m = problem.m();
  model_values(problem.model, b, m, problem.x.data(), f);
  for (int j = 0; j < m; ++j) f[j] -= problem.y[j];
}

double log_relative_error(double estimate, double certified) {
  constexpr double kMaxDigits = 11.0;
  if (!std::isfinite(estimate)) return 0.0;
  const double err = std::fabs(estimate - certified);
  // Returns before the logarithm, which would be infinite for an error of zero.
  if (err == 0.0) return kMaxDigits;
  const double rel = certified != 0.0 ? err / std::fabs(certified) : err;
  const double lre = -std::log10(rel);
  // An estimate of 99 against a certified 100 has a relative error of 0.01 and scores 2; one of
  // 200 has a relative error of 1 and scores 0.
  return lre <= 0.0 ? 0.0 : (lre > kMaxDigits ? kMaxDigits : lre);
}

Va05Fitter::Va05Fitter(const Problem& problem)
    : problem_(problem),
      p0_(static_cast<std::size_t>(problem.n())),
      p_(static_cast<std::size_t>(problem.n())),
      xvar_(static_cast<std::size_t>(problem.n())),
      f_(static_cast<std::size_t>(problem.m())),
      w_(static_cast<std::size_t>(va05_work_size(problem.m(), problem.n()))) {
  // Sized once here, so that run only overwrites the elements.
  outcome_.b.resize(static_cast<std::size_t>(problem.n()));
}

// The residuals at the minimiser's variables x: each parameter is its start value scaled by
// its variable (the fit driver's p(i) = p0(i)*step(i)*x(k) with every step 1).
void Va05Fitter::evaluate(const float x[], float f[]) {
  const int n = problem_.n();
  // With a start value of 500, x = 1.02 tries the parameter 510. A start value of 0 would give 0
  // for every finite x, so such a parameter could not move.
  for (int k = 0; k < n; ++k) p_[k] = p0_[k] * x[k];
  residuals(problem_, p_.data(), f);
}

const FitOutcome& Va05Fitter::run(std::span<const float> start, const FitOptions& options) {
  const int m = problem_.m();
  const int n = problem_.n();
  // start must hold at least n values, as the indexing is unchecked. Setting the variables back to
  // 1 keeps a run independent of where the previous one ended.
  for (int k = 0; k < n; ++k) {
    p0_[k] = start[k];
    xvar_[k] = 1.0f;
  }
  // The driver's own evaluation at the start: s0 sets the minimiser's absolute accuracy.
  evaluate(xvar_.data(), f_.data());
  float s0 = 0.0f;
  for (int j = 0; j < m; ++j) s0 += f_[j] * f_[j];
  // Turns the relative setting into an absolute one: s0 = 2000 with acc = 0.01 gives 0.02. A poor
  // start with a large s0 therefore loosens the stopping accuracy.
  const float acc = s0 * options.acc * 0.001f;

  // Swaps the arguments into evaluate's order and ignores the two integers, since evaluate takes
  // its sizes from problem_.
  auto calfun = [this](int, int, float f[], const float x[]) { evaluate(x, f); };
  int prlev = 0;
  const Va05Result r = ftva05(m,
                              n,
                              f_.data(),
                              xvar_.data(),
                              options.dstep,
                              options.dmax,
                              acc,
                              options.maxcall,
                              prlev,
                              w_,
                              calfun,
                              runtime::kConsoleOut);

  for (int k = 0; k < n; ++k) {
    // Scales the final variables back to parameters. p_ cannot be used instead, as it holds the
    // last point evaluated, which need not be the best.
    outcome_.b[k] = p0_[k] * xvar_[k];
  }
  // Without a best point the sum is NaN, which log_relative_error scores as 0 digits.
  outcome_.ssq = r.have_best ? r.sbest : std::numeric_limits<float>::quiet_NaN();
  outcome_.start_ssq = s0;
  outcome_.ncall = r.ncall;
  outcome_.end = r.end;
  outcome_.have_best = r.have_best;
  return outcome_;
}

FitOutcome fit_with_ftva05(const Problem& problem, int start, const FitOptions& options) {
  Va05Fitter fitter(problem);
  // The outcome is copied out, because run returns a reference into the local fitter. Any start
  // other than 1 selects the second start point.
  return fitter.run(problem.start(start), options);
}

}  // namespace fitpkg::nist
