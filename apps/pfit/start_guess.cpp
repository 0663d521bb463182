// Start values from the data: the formula's top-level sum read as background terms and peaks.
#include "apps/pfit/start_guess.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <numeric>
#include <string_view>
#include <unordered_map>

namespace pfit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kFwhmPerSigma = 2.3548200450309493;  // 2 sqrt(2 ln 2)
// More points than this are averaged in groups for looking at the peaks: single points of a
// dense curve show more noise than shape.
constexpr std::size_t kMaxView = 4000;

// ---- The formula read into terms ----

enum class Tk { kNumber, kName, kOperator, kOpen, kClose, kComma };

struct Tok {
  Tk kind;
  std::string text;        // as written, but "**" as "^"
  std::size_t begin, end;  // characters of the formula
};

bool digit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }
bool name_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_'; }

// The tokens of a formula that compiled, so that every character that is not a blank starts one.
std::vector<Tok> tokens_of(std::string_view text) {
  std::vector<Tok> tokens;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t') {
      ++i;
      continue;
    }
    Tk kind = Tk::kOperator;
    std::size_t j = i + 1;
    if (digit(c) || c == '.') {
      kind = Tk::kNumber;
      j = i;
      while (j < text.size() && (digit(text[j]) || text[j] == '.')) ++j;
      if (j < text.size() && (text[j] == 'e' || text[j] == 'E')) {
        std::size_t k = j + 1;
        if (k < text.size() && (text[k] == '+' || text[k] == '-')) ++k;
        if (k < text.size() && digit(text[k])) {
          j = k;
          while (j < text.size() && digit(text[j])) ++j;
        }
      }
    } else if (std::isalpha(static_cast<unsigned char>(c)) != 0 || c == '_') {
      kind = Tk::kName;
      while (j < text.size() && name_char(text[j])) ++j;
    } else if (c == '*' && j < text.size() && text[j] == '*') {
      tokens.push_back({Tk::kOperator, "^", i, i + 2});
      i += 2;
      continue;
    } else if (c == '(') {
      kind = Tk::kOpen;
    } else if (c == ')') {
      kind = Tk::kClose;
    } else if (c == ',') {
      kind = Tk::kComma;
    }
    tokens.push_back({kind, std::string(text.substr(i, j - i)), i, j});
    i = j;
  }
  return tokens;
}

bool is_peak_function(std::string_view name) {
  return name == "gauss" || name == "lorentz" || name == "pvoigt";
}

enum class TermKind { kPower, kPeak, kOther };

// One term of the top-level sum: sign * (tokens [first, last)).
struct Term {
  TermKind kind = TermKind::kOther;
  double sign = 1.0;
  std::size_t first = 0, last = 0;
  int parameter = -1;  // kPower: the coefficient
  int power = 0;       // kPower: of x
  int peak = -1;       // kPeak: the entry of FormulaModel::peaks()
};

class TermReader {
 public:
  TermReader(const std::vector<Tok>& tokens, const std::unordered_map<std::string, int>& index)
      : t_(tokens), index_(index) {}

  int parameter(std::size_t k) const {
    if (t_[k].kind != Tk::kName) return -1;
    const auto it = index_.find(t_[k].text);
    return it == index_.end() ? -1 : it->second;
  }
  bool is_x(std::size_t k) const { return t_[k].kind == Tk::kName && t_[k].text == "x"; }
  bool is_op(std::size_t k, const char* op) const {
    return t_[k].kind == Tk::kOperator && t_[k].text == op;
  }

  // x or x^k (k a whole number, '+' allowed) from token k up to end: the power and the token
  // after it, or -1.
  std::pair<int, std::size_t> x_power(std::size_t k, std::size_t end) const {
    if (k >= end || !is_x(k)) return {-1, k};
    if (k + 1 >= end || !is_op(k + 1, "^")) return {1, k + 1};
    std::size_t j = k + 2;
    if (j < end && is_op(j, "+")) ++j;
    if (j >= end || t_[j].kind != Tk::kNumber) return {-1, k};
    const double v = std::strtod(t_[j].text.c_str(), nullptr);
    if (!(v >= 0.0 && v <= 30.0) || v != std::floor(v)) return {-1, k};
    return {static_cast<int>(v), j + 1};
  }

  // The term of tokens [first, last) after its leading signs.
  void classify(Term& term, const std::vector<int>& peak_of_token) const {
    const std::size_t a = term.first, b = term.last;
    if (a >= b) return;
    if (b - a == 1 && parameter(a) >= 0) {
      term = {TermKind::kPower, term.sign, a, b, parameter(a), 0, -1};
      return;
    }
    if (parameter(a) >= 0 && a + 1 < b && is_op(a + 1, "*")) {
      const auto [power, next] = x_power(a + 2, b);
      if (power >= 0 && next == b) {
        term = {TermKind::kPower, term.sign, a, b, parameter(a), power, -1};
        return;
      }
    }
    if (parameter(b - 1) >= 0 && b - a >= 3 && is_op(b - 2, "*")) {
      const auto [power, next] = x_power(a, b);
      if (power >= 0 && next == b - 2) {
        term = {TermKind::kPower, term.sign, a, b, parameter(b - 1), power, -1};
        return;
      }
    }
    // gauss(x, ...): the closing parenthesis of the call ends the term and x is its first
    // argument.
    if (peak_of_token[a] >= 0 && b - a >= 4 && is_x(a + 2) && t_[a + 3].kind == Tk::kComma) {
      int depth = 0;
      std::size_t close = a + 1;
      for (; close < b; ++close) {
        if (t_[close].kind == Tk::kOpen) ++depth;
        if (t_[close].kind == Tk::kClose && --depth == 0) break;
      }
      if (close + 1 == b) {
        term.kind = TermKind::kPeak;
        term.peak = peak_of_token[a];
      }
    }
  }

  // The top-level sum: split at the binary '+' and '-' outside parentheses.
  std::vector<Term> terms() const {
    std::vector<int> peak_of_token(t_.size(), -1);
    int peaks = 0;
    for (std::size_t k = 0; k + 1 < t_.size(); ++k) {
      if (t_[k].kind == Tk::kName && is_peak_function(t_[k].text) && t_[k + 1].kind == Tk::kOpen) {
        peak_of_token[k] = peaks++;
      }
    }
    std::vector<Term> out;
    int depth = 0;
    std::size_t start = 0;
    double sign = 1.0;
    for (std::size_t k = 0; k <= t_.size(); ++k) {
      const bool binary = k < t_.size() && depth == 0 && (is_op(k, "+") || is_op(k, "-")) &&
                          k > 0 &&
                          (t_[k - 1].kind == Tk::kNumber || t_[k - 1].kind == Tk::kName ||
                           t_[k - 1].kind == Tk::kClose);
      if (k == t_.size() || binary) {
        Term term;
        term.sign = sign;
        term.first = start;
        term.last = k;
        while (term.first < term.last && (is_op(term.first, "+") || is_op(term.first, "-"))) {
          if (is_op(term.first, "-")) term.sign = -term.sign;
          ++term.first;
        }
        classify(term, peak_of_token);
        out.push_back(term);
        if (k < t_.size()) {
          sign = is_op(k, "-") ? -1.0 : 1.0;
          start = k + 1;
        }
        continue;
      }
      if (t_[k].kind == Tk::kOpen) ++depth;
      if (t_[k].kind == Tk::kClose) --depth;
    }
    return out;
  }

 private:
  const std::vector<Tok>& t_;
  const std::unordered_map<std::string, int>& index_;
};

// ---- Numbers ----

// The coefficients minimising the sum over rows of (b - sum_j c_j col_j)^2, by Householder QR of
// the columns scaled to unit length. A column (numerically) dependent on those before it gets 0.
std::vector<double> least_squares(const std::vector<std::vector<double>>& cols,
                                  const std::vector<double>& b,
                                  const std::vector<std::size_t>& rows) {
  const std::size_t m = cols.size(), n = rows.size();
  std::vector<double> a(n * m), scale(m, 0.0), rhs(n), diag(m, 0.0), c(m, 0.0);
  std::vector<std::size_t> row_of(m, n);
  for (std::size_t j = 0; j < m; ++j) {
    double norm = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
      a[j * n + i] = cols[j][rows[i]];
      norm += a[j * n + i] * a[j * n + i];
    }
    scale[j] = std::sqrt(norm);
    if (scale[j] > 0.0) {
      for (std::size_t i = 0; i < n; ++i) a[j * n + i] /= scale[j];
    }
  }
  for (std::size_t i = 0; i < n; ++i) rhs[i] = b[rows[i]];
  std::size_t k = 0;
  for (std::size_t j = 0; j < m && k < n; ++j) {
    double* v = &a[j * n];
    double norm = 0.0;
    for (std::size_t i = k; i < n; ++i) norm += v[i] * v[i];
    norm = std::sqrt(norm);
    if (!(norm > 1e-10)) continue;
    const double alpha = v[k] > 0.0 ? -norm : norm;
    v[k] -= alpha;
    double vv = 0.0;
    for (std::size_t i = k; i < n; ++i) vv += v[i] * v[i];
    auto reflect = [&](double* w) {
      double d = 0.0;
      for (std::size_t i = k; i < n; ++i) d += v[i] * w[i];
      d *= 2.0 / vv;
      for (std::size_t i = k; i < n; ++i) w[i] -= d * v[i];
    };
    for (std::size_t l = j + 1; l < m; ++l) reflect(&a[l * n]);
    reflect(rhs.data());
    diag[j] = alpha;
    row_of[j] = k++;
  }
  for (std::size_t j = m; j-- > 0;) {
    if (row_of[j] == n) continue;
    double s = rhs[row_of[j]];
    for (std::size_t l = j + 1; l < m; ++l) s -= a[l * n + row_of[j]] * c[l];
    c[j] = s / diag[j];
  }
  for (std::size_t j = 0; j < m; ++j) {
    if (scale[j] > 0.0) c[j] /= scale[j];
  }
  return c;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0.0;
  const auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// The standard deviation of the noise of y, from the median size of its second differences
// (which a smooth curve leaves near zero); 0 with fewer than three points.
double noise_of(const std::vector<double>& y) {
  if (y.size() < 3) return 0.0;
  std::vector<double> d;
  d.reserve(y.size() - 2);
  for (std::size_t i = 1; i + 1 < y.size(); ++i) {
    d.push_back(std::fabs(y[i - 1] - 2 * y[i] + y[i + 1]));
  }
  return 1.4826 * median(std::move(d)) / std::sqrt(6.0);
}

// Passes of the (1 2 1)/4 smoothing for noise sigma under extrema of size amplitude, and the
// factor by which they reduce the noise.
int smoothing_passes(double sigma, double amplitude) {
  const double ratio = amplitude > 0.0 ? sigma / amplitude : 1.0;
  return ratio < 0.002 ? 0 : ratio < 0.02 ? 1 : ratio < 0.08 ? 2 : 3;
}
double smoothed_noise(double sigma, int passes) {
  constexpr double kFactor[] = {1.0, 0.612, 0.523, 0.475};
  return sigma * kFactor[passes];
}

std::vector<double> smooth(std::vector<double> u, int passes) {
  const std::size_t n = u.size();
  if (n < 2) return u;
  std::vector<double> w(n);
  for (int p = 0; p < passes; ++p) {
    w[0] = (2 * u[0] + u[1]) / 3;
    w[n - 1] = (2 * u[n - 1] + u[n - 2]) / 3;
    for (std::size_t i = 1; i + 1 < n; ++i) w[i] = (u[i - 1] + 2 * u[i] + u[i + 1]) / 4;
    u.swap(w);
  }
  return u;
}

// The top of an extremum at point i of u: the vertex of the parabola through it and its two
// neighbours (kept between them), and the parabola's second derivative (NaN at an end or where
// the three points do not curve down).
struct Apex {
  double x = 0.0, u = 0.0, curvature = std::numeric_limits<double>::quiet_NaN();
};
Apex apex_at(const std::vector<double>& xs, const std::vector<double>& u, std::size_t i) {
  Apex top{xs[i], u[i]};
  if (i == 0 || i + 1 >= xs.size()) return top;
  const double d0 = xs[i - 1] - xs[i], d2 = xs[i + 1] - xs[i];
  if (!(d0 < 0.0 && d2 > 0.0)) return top;
  const double s0 = (u[i - 1] - u[i]) / d0, s2 = (u[i + 1] - u[i]) / d2;
  const double a = (s2 - s0) / (d2 - d0);
  const double b = s2 - a * d2;
  if (!(a < 0.0)) return top;
  const double t = std::clamp(-b / (2 * a), d0, d2);
  top.x = xs[i] + t;
  top.u = u[i] + b * t + a * t * t;
  top.curvature = 2 * a;
  return top;
}

// u at x, linear between the points.
double value_at(const std::vector<double>& xs, const std::vector<double>& u, double x) {
  const auto it = std::lower_bound(xs.begin(), xs.end(), x);
  if (it == xs.begin()) return u.front();
  if (it == xs.end()) return u.back();
  const std::size_t k = static_cast<std::size_t>(it - xs.begin());
  const double f = xs[k] > xs[k - 1] ? (x - xs[k - 1]) / (xs[k] - xs[k - 1]) : 0.0;
  return u[k - 1] + f * (u[k] - u[k - 1]);
}

std::size_t nearest(const std::vector<double>& xs, double x) {
  const auto it = std::lower_bound(xs.begin(), xs.end(), x);
  if (it == xs.begin()) return 0;
  if (it == xs.end()) return xs.size() - 1;
  const std::size_t k = static_cast<std::size_t>(it - xs.begin());
  return x - xs[k - 1] <= xs[k] - x ? k - 1 : k;
}

// One side of a peak walked out from its top: clean when u fell below the half level before
// anything else (half = the interpolated distance from the centre), otherwise the walk reached
// the end of the points, passed a valley into another peak (u rose by more than tol above its
// lowest), or went past limit, the centre of the neighbouring peak.
struct Side {
  bool clean = false;
  double half = 0.0;
};
Side walk_out(const std::vector<double>& xs,
              const std::vector<double>& u,
              std::size_t from,
              int dir,
              double centre,
              double level,
              double limit,
              double tol) {
  const std::size_t n = xs.size();
  const auto beyond = [&](double x) { return dir < 0 ? x < limit : x > limit; };
  double low = u[from];
  std::size_t j = from;
  for (;;) {
    if (dir < 0 ? j == 0 : j + 1 == n) return {false, std::fabs(xs[j] - centre)};
    const std::size_t k = dir < 0 ? j - 1 : j + 1;
    if (u[k] < level) {
      const double f = u[j] > u[k] ? std::clamp((u[j] - level) / (u[j] - u[k]), 0.0, 1.0) : 0.0;
      const double x = xs[j] + f * (xs[k] - xs[j]);
      return {!beyond(x), std::fabs(x - centre)};
    }
    if (u[k] > low + tol || beyond(xs[k])) return {false, std::fabs(xs[j] - centre)};
    low = std::min(low, u[k]);
    j = k;
  }
}

// A peak found in u: its top, centre and full width at half maximum.
struct Found {
  double height = 0.0;
  double centre = 0.0;
  double fwhm = 0.0;
};

// ---- The peaks of the formula ----

struct Shape {
  const std::string* function = nullptr;
  double centre = 0.0, width = 1.0, eta = 0.5;
};
double unit_peak(const Shape& s, double x) {
  const double t = (x - s.centre) / s.width;
  if (*s.function == "gauss") return std::exp(-0.5 * t * t);
  if (*s.function == "lorentz") return 1.0 / (1.0 + t * t);
  return s.eta / (1.0 + t * t) + (1.0 - s.eta) * std::exp(-std::log(2.0) * t * t);
}
double width_of_fwhm(const std::string& function, double fwhm) {
  return function == "gauss" ? fwhm / kFwhmPerSigma : fwhm / 2.0;
}
double fwhm_of_width(const std::string& function, double width) {
  return function == "gauss" ? std::fabs(width) * kFwhmPerSigma : 2.0 * std::fabs(width);
}

class Guesser {
 public:
  Guesser(const FormulaModel& formula,
          std::vector<double> xs,
          std::vector<double> ys,
          std::vector<bool> has_given,
          std::vector<double> given)
      : formula_(formula),
        xs_(std::move(xs)),
        ys_(std::move(ys)),
        has_given_(std::move(has_given)),
        given_(std::move(given)),
        sum_(given_.size(), 0.0),
        count_(given_.size(), 0) {}

  std::vector<StartValue> run() {
    for (double y : ys_) y_scale_ = std::max(y_scale_, std::fabs(y));
    const std::vector<Tok> tokens = tokens_of(formula_.text());
    std::unordered_map<std::string, int> index;
    const auto& names = formula_.parameter_names();
    for (std::size_t k = 0; k < names.size(); ++k) index[names[k]] = static_cast<int>(k);
    const TermReader reader(tokens, index);
    const std::vector<Term> terms = reader.terms();

    std::vector<double> fixed(xs_.size(), 0.0);
    std::vector<Term> powers, peaks;
    for (const Term& t : terms) {
      if (t.kind == TermKind::kPower) {
        powers.push_back(t);
      } else if (t.kind == TermKind::kPeak) {
        if (!add_known_peak(t, fixed)) peaks.push_back(t);
      } else {
        add_known_term(t, tokens, reader, fixed);
      }
    }
    fit_background(powers, fixed, !peaks.empty(), height_sign(terms));
    if (!peaks.empty()) guess_peaks(peaks);

    std::vector<StartValue> out(given_.size());
    for (std::size_t k = 0; k < out.size(); ++k) {
      if (has_given_[k]) {
        out[k] = {given_[k], StartFrom::kGiven};
      } else if (count_[k] > 0 && std::isfinite(sum_[k] / count_[k])) {
        out[k] = {sum_[k] / count_[k], StartFrom::kGuessed};
      }
    }
    return out;
  }

 private:
  bool given(int p) const { return p >= 0 && has_given_[static_cast<std::size_t>(p)]; }
  double given_value(int p) const { return given_[static_cast<std::size_t>(p)]; }
  void guess(int p, double v) {
    if (p < 0 || given(p) || !std::isfinite(v)) return;
    sum_[static_cast<std::size_t>(p)] += v;
    ++count_[static_cast<std::size_t>(p)];
  }
  void set_guess(int p, double v) {
    if (p < 0 || given(p) || !std::isfinite(v)) return;
    sum_[static_cast<std::size_t>(p)] = v;
    count_[static_cast<std::size_t>(p)] = 1;
  }
  const PeakCall& call_of(const Term& t) const {
    return formula_.peaks()[static_cast<std::size_t>(t.peak)];
  }

  // The sign the peaks take in the data as a given height says (0: none given).
  double height_sign(const std::vector<Term>& terms) const {
    for (const Term& t : terms) {
      if (t.kind != TermKind::kPeak) continue;
      const PeakCall& call = call_of(t);
      if (given(call.height) && given_value(call.height) != 0.0) {
        return given_value(call.height) * t.sign > 0.0 ? 1.0 : -1.0;
      }
    }
    return 0.0;
  }

  // A peak whose every argument is a given parameter is part of what is known of the data.
  bool add_known_peak(const Term& t, std::vector<double>& fixed) const {
    const PeakCall& call = call_of(t);
    const bool pv = call.function == "pvoigt";
    if (!given(call.height) || !given(call.centre) || !given(call.width) ||
        (pv && !given(call.shape))) {
      return false;
    }
    const Shape s{&call.function,
                  given_value(call.centre),
                  given_value(call.width),
                  pv ? given_value(call.shape) : 0.0};
    for (std::size_t i = 0; i < xs_.size(); ++i) {
      fixed[i] += t.sign * given_value(call.height) * unit_peak(s, xs_[i]);
    }
    return true;
  }

  // Any other term is known when all its parameters are given (or it has none): evaluated on
  // its own as a formula.
  void add_known_term(const Term& t,
                      const std::vector<Tok>& tokens,
                      const TermReader& reader,
                      std::vector<double>& fixed) const {
    if (t.first >= t.last) return;
    for (std::size_t k = t.first; k < t.last; ++k) {
      const int p = reader.parameter(k);
      if (p >= 0 && !given(p)) return;
    }
    const std::string& text = formula_.text();
    const std::size_t begin = tokens[t.first].begin, end = tokens[t.last - 1].end;
    std::string error;
    const std::unique_ptr<FormulaModel> part =
        FormulaModel::compile(std::string_view(text).substr(begin, end - begin), error);
    if (!part) return;
    std::vector<double> p;
    for (const std::string& name : part->parameter_names()) {
      const auto& all = formula_.parameter_names();
      const auto it = std::find(all.begin(), all.end(), name);
      p.push_back(given_value(static_cast<int>(it - all.begin())));
    }
    std::vector<double> v(xs_.size());
    part->evaluate(p.data(), static_cast<int>(xs_.size()), xs_.data(), v.data());
    for (std::size_t i = 0; i < xs_.size(); ++i) {
      if (std::isfinite(v[i])) fixed[i] += t.sign * v[i];
    }
  }

  // The background terms: their coefficients fitted to y - fixed, by linear least squares over
  // the points off the peaks; bg_ becomes the whole known part, sign_ the sign of the peaks.
  void fit_background(const std::vector<Term>& powers,
                      const std::vector<double>& fixed,
                      bool have_peaks,
                      double sign_hint) {
    const std::size_t n = xs_.size();
    bg_ = fixed;
    std::vector<int> unknown;
    std::vector<std::vector<double>> cols;
    for (const Term& t : powers) {
      if (given(t.parameter)) {
        for (std::size_t i = 0; i < n; ++i) {
          bg_[i] += t.sign * given_value(t.parameter) * std::pow(xs_[i], t.power);
        }
        continue;
      }
      auto at = std::find(unknown.begin(), unknown.end(), t.parameter);
      if (at == unknown.end()) {
        unknown.push_back(t.parameter);
        cols.emplace_back(n, 0.0);
        at = unknown.end() - 1;
      }
      std::vector<double>& col = cols[static_cast<std::size_t>(at - unknown.begin())];
      for (std::size_t i = 0; i < n; ++i) col[i] += t.sign * std::pow(xs_[i], t.power);
    }
    noise_ = noise_of(ys_);
    std::vector<double> target(n);
    for (std::size_t i = 0; i < n; ++i) target[i] = ys_[i] - bg_[i];
    const std::size_t m = cols.size();
    const auto residual = [&](const std::vector<double>& coef) {
      std::vector<double> r(n);
      for (std::size_t i = 0; i < n; ++i) {
        double model = 0.0;
        for (std::size_t j = 0; j < m; ++j) model += coef[j] * cols[j][i];
        r[i] = target[i] - model;
      }
      return r;
    };
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    // First over all the points, which is the answer when there are no peaks.
    std::vector<double> coef = m > 0 ? least_squares(cols, target, all) : std::vector<double>{};
    std::vector<double> r = residual(coef);
    // Then the lower envelope (the upper one for dips): the points below the fit plus a margin
    // for the noise, again until the points stay the same, so that the peaks do not lift it;
    // never fewer than a fifth of the points.
    const std::size_t min_keep = std::min(n, std::max(m + 1, n / 5));
    const auto envelope = [&](double sign, std::vector<double>& c, std::vector<double>& res) {
      std::vector<std::size_t> kept;
      for (int pass = 0; pass < 50; ++pass) {
        double top = 0.0;
        for (double v : res) top = std::max(top, sign * v);
        const double margin = std::max(3.0 * noise_, 0.01 * top);
        std::vector<std::size_t> keep;
        for (std::size_t i = 0; i < n; ++i) {
          if (sign * res[i] < margin) keep.push_back(i);
        }
        if (keep.size() < min_keep) {
          keep = all;
          std::stable_sort(keep.begin(), keep.end(), [&](std::size_t i, std::size_t j) {
            return sign * res[i] < sign * res[j];
          });
          keep.resize(min_keep);
          std::sort(keep.begin(), keep.end());
        }
        if (keep == kept) break;
        c = least_squares(cols, target, keep);
        kept = std::move(keep);
        res = residual(c);
      }
    };
    if (m == 0 || !have_peaks) {
      sign_ = sign_hint != 0.0 ? sign_hint : data_sign(r);
    } else if (sign_hint != 0.0) {
      sign_ = sign_hint;
      envelope(sign_, coef, r);
    } else {
      // Peaks or dips: the envelope on the right side has most points on it; the one on the
      // wrong side climbs into the peaks and leaves the background points off it. Where the two
      // agree on that, the larger extremum above (or below) its own envelope decides.
      std::vector<double> coef_up = coef, coef_down = coef, r_up = r, r_down = r;
      envelope(1.0, coef_up, r_up);
      envelope(-1.0, coef_down, r_down);
      double spread = 0.0;
      for (double v : r) spread = std::max(spread, std::fabs(v));
      const double margin = std::max(3.0 * noise_, 0.01 * spread);
      const auto on = [&](const std::vector<double>& res) {
        return static_cast<double>(
            std::count_if(res.begin(), res.end(), [&](double v) { return std::fabs(v) < margin; }));
      };
      const double up = on(r_up), down = on(r_down);
      bool upwards = up > down;
      if (std::fabs(up - down) <= 0.1 * std::max(up, down)) {
        const std::vector<double> su = smooth(r_up, smoothing_passes(noise_, spread));
        const std::vector<double> sd = smooth(r_down, smoothing_passes(noise_, spread));
        upwards =
            *std::max_element(su.begin(), su.end()) >= -*std::min_element(sd.begin(), sd.end());
      }
      sign_ = upwards ? 1.0 : -1.0;
      coef = upwards ? coef_up : coef_down;
      r = upwards ? r_up : r_down;
    }
    for (std::size_t j = 0; j < m; ++j) guess(unknown[j], coef[j]);
    for (std::size_t i = 0; i < n; ++i) bg_[i] = ys_[i] - r[i];
  }

  // +1 when the largest deviation of the (lightly smoothed) residual is upwards, -1 when down.
  double data_sign(const std::vector<double>& r) const {
    double amplitude = 0.0;
    for (double v : r) amplitude = std::max(amplitude, std::fabs(v));
    const std::vector<double> s = smooth(r, smoothing_passes(noise_, amplitude));
    if (s.empty()) return 1.0;
    const auto [lo, hi] = std::minmax_element(s.begin(), s.end());
    return *hi >= -*lo ? 1.0 : -1.0;
  }

  // The full width at half maximum of the peak of u whose top is at point from, walked out on
  // both sides no further than the neighbouring centres: from the narrower side when both are
  // clean, from the clean one when one is, from the curvature of the top when neither is.
  double fwhm_at(const std::vector<double>& u,
                 std::size_t from,
                 double centre,
                 const Apex& top,
                 double left_limit,
                 double right_limit) const {
    const double span = xv_.back() - xv_.front();
    double fwhm = 0.0;
    if (top.u > 0.0) {
      const double level = top.u / 2.0;
      // A rise that the noise does not make: a valley before another peak.
      const double tol = std::max(5.0 * noise_s_, 0.05 * top.u);
      const Side l = walk_out(xv_, u, from, -1, centre, level, left_limit, tol);
      const Side r = walk_out(xv_, u, from, +1, centre, level, right_limit, tol);
      if (l.clean && r.clean) {
        // The built-in peaks are symmetric: the wider side is the one another peak widens.
        fwhm = 2.0 * std::min(l.half, r.half);
      } else if (l.clean || r.clean) {
        fwhm = 2.0 * (l.clean ? l.half : r.half);
      } else if (std::isfinite(top.curvature)) {
        fwhm = kFwhmPerSigma * std::sqrt(top.u / -top.curvature);
      } else {
        fwhm = 2.0 * std::max(l.half, r.half);
      }
    }
    if (!(fwhm > 0.0) || !std::isfinite(fwhm)) fwhm = span > 0.0 ? span / 10.0 : 1.0;
    return span > 0.0 ? std::clamp(fwhm, 1e-9 * span, 2.0 * span) : fwhm;
  }

  // The maxima of u more prominent than threshold that are not within half a width of a peak
  // already found, the most prominent first. Prominence: the height above the higher of the
  // lowest points between the maximum and a higher point on each side, the background (0)
  // being the floor.
  std::vector<std::size_t> prominent_maxima(const std::vector<double>& u,
                                            const std::vector<Found>& found,
                                            double threshold) const {
    const std::size_t n = u.size();
    std::vector<std::pair<double, std::size_t>> maxima;
    for (std::size_t i = 0; i < n; ++i) {
      if (!(u[i] > threshold)) continue;
      if ((i > 0 && !(u[i] > u[i - 1])) || (i + 1 < n && u[i] < u[i + 1])) continue;
      bool near = false;
      for (const Found& f : found) near = near || std::fabs(xv_[i] - f.centre) < f.fwhm / 2.0;
      if (near) continue;
      double col = 0.0, low = u[i];
      for (std::size_t j = i; j-- > 0;) {
        if (u[j] > u[i]) {
          col = std::max(col, low);
          break;
        }
        low = std::min(low, u[j]);
      }
      low = u[i];
      for (std::size_t j = i + 1; j < n; ++j) {
        if (u[j] > u[i]) {
          col = std::max(col, low);
          break;
        }
        low = std::min(low, u[j]);
      }
      if (u[i] - col > threshold) maxima.push_back({u[i] - col, i});
    }
    std::stable_sort(maxima.begin(), maxima.end(), [](const auto& a, const auto& b) {
      return a.first > b.first;
    });
    std::vector<std::size_t> out;
    for (const auto& m : maxima) out.push_back(m.second);
    return out;
  }

  // u less the peaks found, each of its function (with eta 0.5 for pvoigt).
  std::vector<double> without(std::vector<double> u,
                              const std::vector<Found>& found,
                              const std::vector<const std::string*>& functions) const {
    for (std::size_t j = 0; j < found.size(); ++j) {
      const Found& f = found[j];
      const Shape shape{functions[j], f.centre, width_of_fwhm(*functions[j], f.fwhm), 0.5};
      for (std::size_t i = 0; i < u.size(); ++i) u[i] -= f.height * unit_peak(shape, xv_[i]);
    }
    return u;
  }

  // The nearest centres among others on each side of x (infinite where there is none).
  static std::pair<double, double> neighbours(double x, const std::vector<double>& others) {
    double left = -kInf, right = kInf;
    for (double c : others) {
      if (c < x) left = std::max(left, c);
      if (c > x) right = std::min(right, c);
    }
    return {left, right};
  }

  void guess_peaks(const std::vector<Term>& peaks) {
    // The peaks are looked for in y less the background, turned so that they point up, and
    // averaged over groups of points where there are so many that the noise of single points
    // would hide the shape; then lightly smoothed.
    const std::size_t group = xs_.size() > kMaxView ? xs_.size() / (kMaxView / 2) : 1;
    const std::size_t n = (xs_.size() + group - 1) / group;
    xv_.assign(n, 0.0);
    std::vector<double> u(n, 0.0);
    double amplitude = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::size_t first = j * group, last = std::min(xs_.size(), first + group);
      for (std::size_t i = first; i < last; ++i) {
        xv_[j] += xs_[i];
        u[j] += sign_ * (ys_[i] - bg_[i]);
      }
      xv_[j] /= static_cast<double>(last - first);
      u[j] /= static_cast<double>(last - first);
      amplitude = std::max(amplitude, std::fabs(u[j]));
    }
    const double noise = noise_ / std::sqrt(static_cast<double>(group));
    const int passes = smoothing_passes(noise, amplitude);
    noise_s_ = smoothed_noise(noise, passes);
    const std::vector<double> us = smooth(u, passes);

    // Peaks with a given centre: the top near it, searched no further than halfway to the next
    // given centre.
    std::vector<double> local_centres;
    for (const Term& t : peaks) {
      if (given(call_of(t).centre)) local_centres.push_back(given_value(call_of(t).centre));
    }
    std::vector<Found> found(peaks.size());
    std::vector<bool> local(peaks.size(), false);
    std::vector<Found> locals;
    std::vector<const std::string*> local_functions;
    // First those with a top of their own near the centre; then those on the flank of another,
    // which take the width of the nearest peak with a top: walking out from them would measure
    // the other's flank.
    std::vector<std::size_t> flank;
    for (int pass = 0; pass < 2; ++pass) {
      for (std::size_t k = 0; k < peaks.size(); ++k) {
        const PeakCall& call = call_of(peaks[k]);
        if (!given(call.centre)) continue;
        const bool on_flank = std::find(flank.begin(), flank.end(), k) != flank.end();
        if (pass == 1 && !on_flank) continue;
        const double c = given_value(call.centre);
        const auto [left, right] = neighbours(c, local_centres);
        const double lo = std::isfinite(left) ? (c + left) / 2.0 : -kInf;
        const double hi = std::isfinite(right) ? (c + right) / 2.0 : kInf;
        std::size_t i = nearest(xv_, c);
        for (;;) {
          std::size_t best = i;
          if (i > 0 && xv_[i - 1] >= lo && us[i - 1] > us[best]) best = i - 1;
          if (i + 1 < n && xv_[i + 1] <= hi && us[i + 1] > us[best]) best = i + 1;
          if (best == i) break;
          i = best;
        }
        const bool inside = (i == 0 || us[i - 1] <= us[i]) && (i + 1 == n || us[i + 1] <= us[i]);
        if (pass == 0 && !inside) {
          flank.push_back(k);
          continue;
        }
        Apex top;
        if (inside) {
          top = apex_at(xv_, us, i);
        } else {
          i = nearest(xv_, c);
          top.x = c;
          top.u = value_at(xv_, us, c);
        }
        double fwhm = 0.0;
        if (given(call.width)) {
          fwhm = fwhm_of_width(call.function, given_value(call.width));
        } else if (!inside && !locals.empty()) {
          const Found* nearest_top = &locals.front();
          for (const Found& f : locals) {
            if (std::fabs(f.centre - c) < std::fabs(nearest_top->centre - c)) nearest_top = &f;
          }
          fwhm = nearest_top->fwhm;
        } else {
          fwhm = fwhm_at(us, i, inside ? top.x : c, top, left, right);
        }
        found[k] = {top.u, c, fwhm};
        local[k] = true;
        locals.push_back(found[k]);
        local_functions.push_back(&call.function);
      }
    }

    // The other peaks one at a time: the next most prominent maximum, or the highest point of
    // what the peaks found so far leave.
    std::vector<std::size_t> unplaced;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      if (!local[k]) unplaced.push_back(k);
    }
    // What the peaks found so far are taken away as: their function when all are of one.
    static const std::string kGauss = "gauss";
    const std::string* free_function_of =
        unplaced.empty() ? &kGauss : &call_of(peaks[unplaced[0]]).function;
    for (std::size_t k : unplaced) {
      if (call_of(peaks[k]).function != *free_function_of) free_function_of = &kGauss;
    }
    const std::string& free_function = *free_function_of;
    // Maxima of the noise alone stay below five times its smoothed size.
    const double threshold = std::max(5.0 * noise_s_, 0.01 * amplitude);
    const std::vector<std::size_t> maxima = prominent_maxima(us, locals, threshold);
    const std::vector<std::size_t> candidates(
        maxima.begin(),
        maxima.begin() + static_cast<std::ptrdiff_t>(std::min(maxima.size(), unplaced.size())));
    std::vector<Found> free_found;
    std::size_t next = 0;  // the next candidate not taken
    while (free_found.size() < unplaced.size()) {
      // What is left of the data once the peaks found so far are taken away.
      std::vector<Found> so_far = locals;
      std::vector<const std::string*> functions = local_functions;
      so_far.insert(so_far.end(), free_found.begin(), free_found.end());
      functions.resize(so_far.size(), &free_function);
      const std::vector<double> rest = without(us, so_far, functions);
      const std::size_t highest =
          static_cast<std::size_t>(std::max_element(rest.begin(), rest.end()) - rest.begin());
      // The next prominent maximum, unless what is left there is much less than the highest
      // point left: a peak on the flank of another has no top of its own, and a bump of the
      // noise on a peak's tail is no peak.
      const bool take_maximum =
          next < candidates.size() && rest[candidates[next]] >= 0.5 * rest[highest];
      const std::vector<double>& u_of = take_maximum ? us : rest;
      const std::size_t i = take_maximum ? candidates[next++] : highest;
      const Apex top = apex_at(xv_, u_of, i);
      // Its width between the neighbouring peaks: those found and the prominent maxima not taken
      // (those of peaks the formula does not have among them).
      std::vector<double> centres = local_centres;
      for (const Found& f : free_found) centres.push_back(f.centre);
      for (std::size_t j = next; j < maxima.size(); ++j) {
        if (maxima[j] != i) centres.push_back(xv_[maxima[j]]);
      }
      const auto [left, right] = neighbours(top.x, centres);
      free_found.push_back({top.u, top.x, fwhm_at(u_of, i, top.x, top, left, right)});
    }
    std::stable_sort(free_found.begin(), free_found.end(), [](const Found& a, const Found& b) {
      return a.centre < b.centre;
    });
    for (std::size_t j = 0; j < unplaced.size(); ++j) found[unplaced[j]] = free_found[j];

    // The values of the parameters, the given ones standing where there are some.
    std::vector<Shape> shapes(peaks.size());
    std::vector<double> heights(peaks.size());
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      const PeakCall& call = call_of(peaks[k]);
      const double width = width_of_fwhm(call.function, found[k].fwhm);
      heights[k] = sign_ * peaks[k].sign * found[k].height;
      // Nothing stands above the background there: no height to guess.
      if (found[k].height > 1e-12 * y_scale_) guess(call.height, heights[k]);
      guess(call.centre, found[k].centre);
      guess(call.width, width);
      guess(call.shape, 0.5);
      shapes[k] = {&call.function,
                   given(call.centre) ? given_value(call.centre) : found[k].centre,
                   given(call.width) ? given_value(call.width) : width,
                   given(call.shape) ? given_value(call.shape) : 0.5};
      if (given(call.height)) heights[k] = given_value(call.height);
    }
    refine_heights(peaks, shapes, heights);
  }

  // The heights are linear once centres and widths are set: fitted together to y - background,
  // which takes out what overlapping peaks add to each other's tops. Kept only when each stays
  // of its sign and within a factor 4 of the height measured at its top.
  void refine_heights(const std::vector<Term>& peaks,
                      const std::vector<Shape>& shapes,
                      const std::vector<double>& heights) {
    const std::size_t n = xs_.size();
    std::vector<double> target(n);
    for (std::size_t i = 0; i < n; ++i) target[i] = ys_[i] - bg_[i];
    std::vector<int> unknown;
    std::vector<double> first;
    std::vector<std::vector<double>> cols;
    for (std::size_t k = 0; k < peaks.size(); ++k) {
      const int p = call_of(peaks[k]).height;
      if (p >= 0 && !given(p) && count_[static_cast<std::size_t>(p)] == 0) continue;
      if (p >= 0 && !given(p)) {
        auto at = std::find(unknown.begin(), unknown.end(), p);
        if (at == unknown.end()) {
          unknown.push_back(p);
          first.push_back(heights[k]);
          cols.emplace_back(n, 0.0);
          at = unknown.end() - 1;
        }
        std::vector<double>& col = cols[static_cast<std::size_t>(at - unknown.begin())];
        for (std::size_t i = 0; i < n; ++i) col[i] += peaks[k].sign * unit_peak(shapes[k], xs_[i]);
      } else {
        for (std::size_t i = 0; i < n; ++i) {
          target[i] -= peaks[k].sign * heights[k] * unit_peak(shapes[k], xs_[i]);
        }
      }
    }
    if (unknown.empty()) return;
    std::vector<std::size_t> all(n);
    std::iota(all.begin(), all.end(), std::size_t{0});
    const std::vector<double> h = least_squares(cols, target, all);
    for (std::size_t j = 0; j < h.size(); ++j) {
      const double ratio = h[j] / first[j];
      if (!(ratio >= 0.25 && ratio <= 4.0)) return;
    }
    for (std::size_t j = 0; j < h.size(); ++j) set_guess(unknown[j], h[j]);
  }

  const FormulaModel& formula_;
  std::vector<double> xs_, ys_;  // the points in use, in order of x
  std::vector<double> xv_;       // x of the points the peaks are looked for in
  std::vector<bool> has_given_;
  std::vector<double> given_;
  std::vector<double> sum_;  // of the guesses of each parameter
  std::vector<int> count_;
  std::vector<double> bg_;  // everything but the peaks searched for
  double sign_ = 1.0;       // of the peaks in the data
  double y_scale_ = 0.0;    // the largest |y|
  double noise_ = 0.0;      // of y
  double noise_s_ = 0.0;    // of y smoothed for the peaks
};

}  // namespace

std::vector<StartValue> guess_starts(const FormulaModel& formula,
                                     std::span<const double> x,
                                     std::span<const double> y,
                                     std::span<const fitcore::Range> ranges,
                                     const std::vector<std::pair<std::string, double>>& given) {
  const auto& names = formula.parameter_names();
  std::vector<bool> has_given(names.size(), false);
  std::vector<double> values(names.size(), 1.0);
  for (const auto& [name, value] : given) {
    const auto it = std::find(names.begin(), names.end(), name);
    if (it == names.end()) continue;
    const auto k = static_cast<std::size_t>(it - names.begin());
    has_given[k] = true;
    values[k] = value;  // the last one given wins
  }
  std::vector<std::pair<double, double>> points;
  for (std::size_t i = 0; i < std::min(x.size(), y.size()); ++i) {
    if (std::isfinite(x[i]) && std::isfinite(y[i]) && fitcore::in_ranges(x[i], ranges)) {
      points.push_back({x[i], y[i]});
    }
  }
  if (points.empty()) {
    std::vector<StartValue> out(names.size());
    for (std::size_t k = 0; k < names.size(); ++k) {
      if (has_given[k]) out[k] = {values[k], StartFrom::kGiven};
    }
    return out;
  }
  std::stable_sort(
      points.begin(), points.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<double> xs, ys;
  for (const auto& [px, py] : points) {
    xs.push_back(px);
    ys.push_back(py);
  }
  return Guesser(formula, std::move(xs), std::move(ys), std::move(has_given), std::move(values))
      .run();
}

const char* start_from_code(StartFrom from) {
  switch (from) {
    case StartFrom::kGiven:
      return "given";
    case StartFrom::kGuessed:
      return "guessed";
    case StartFrom::kDefault:
      break;
  }
  return "default";
}

}  // namespace pfit
