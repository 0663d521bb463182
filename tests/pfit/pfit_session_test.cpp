// Whole pfit sessions: reference problems fitted through the dialogue, the reader and the
// weighting as the user sees them, the save file's formula record, and command-line errors.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace {

using testing_support::RunResult;
using testing_support::TempDir;

// Plot units that draw nothing; the sanitizer build's settings pass on to the program.
std::map<std::string, std::string> child_env() {
  std::map<std::string, std::string> env{
      {"TZ", "UTC"}, {"PGPLOT_ZOR_DEV_1", "/NULL"}, {"PGPLOT_ZOR_DEV_2", "/NULL"}};
  for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS"}) {
    if (const char* value = std::getenv(name)) env[name] = value;
  }
  return env;
}

// pfit -i: the package's dialogue over the formula.
RunResult pfit(const std::vector<std::string>& args, const std::string& input, const TempDir& d) {
  std::vector<std::string> a = {"-i"};
  a.insert(a.end(), args.begin(), args.end());
  return testing_support::run_program(PFIT_BIN, a, input, child_env(), d.path());
}

// Every figure after "CURRENT RESIDUAL VALUE :" in order.
std::vector<double> residual_values(const std::string& out) {
  static const std::regex re("CURRENT RESIDUAL VALUE : +([-+.0-9E]+)");
  std::vector<double> v;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
    v.push_back(std::stod((*it)[1]));
  }
  return v;
}

// The last parameter table's rows: value and % deviation by parameter name.
struct Row {
  double value = 0;
  double deviation = 0;
};
std::map<std::string, Row> last_table(const std::string& out) {
  static const std::regex re(
      R"(\n +[0-9]+   (\S+) +([-+.0-9E]+) *\( *[-+.0-9E]+ *\) *[-+.0-9E]+ +([-+.0-9]+))");
  std::map<std::string, Row> rows;
  for (std::sregex_iterator it(out.begin(), out.end(), re), end; it != end; ++it) {
    rows[(*it)[1]] = {std::stod((*it)[2]), std::stod((*it)[3])};
  }
  return rows;
}

// One unit in the fourth significant digit of v, the last digit the table shows.
double table_unit(double v) { return std::pow(10.0, std::floor(std::log10(std::fabs(v))) - 3); }

struct Certified {
  const char* name;
  double value;
  double sd;
};
struct Problem {
  const char* file;
  const char* formula;
  const char* start;  // the first published start
  std::vector<Certified> certified;
  double rss;    // certified residual sum of squares
  int n;         // observations
  double units;  // largest distance from the certified value, in table units
};

// Reference problems fitted from their first published start, F repeated as a user would until
// the sum of squares stops falling. The table shows four significant digits; the units are what
// the single-precision engine was measured to reach (Gauss2 and Misra1a: the last digit shown,
// rounding included; Thurber, ill-conditioned, about three digits), with a margin.
TEST(PfitSession, FitsReferenceProblemsToTheirCertifiedValues) {
  const std::vector<Problem> problems = {
      {"Gauss2",
       "b1*exp(-b2*x) + b3*exp(-(x-b4)**2/b5**2) + b6*exp(-(x-b7)**2/b8**2)",
       "b1=96,b2=0.009,b3=103,b4=106,b5=18,b6=72,b7=151,b8=18",
       {{"b1", 9.9018328406E+01, 5.3748766879E-01},
        {"b2", 1.0994945399E-02, 1.3335306766E-04},
        {"b3", 1.0188022528E+02, 5.9217315772E-01},
        {"b4", 1.0703095519E+02, 1.5006798316E-01},
        {"b5", 2.3578584029E+01, 2.2695595067E-01},
        {"b6", 7.2045589471E+01, 6.1721965884E-01},
        {"b7", 1.5327010194E+02, 1.9466674341E-01},
        {"b8", 1.9525972636E+01, 2.6416549393E-01}},
       1.2475282092E+03,
       250,
       1.5},
      {"Misra1a",
       "b1*(1-exp(-b2*x))",
       "b1=500,b2=0.0001",
       {{"b1", 2.3894212918E+02, 2.7070075241E+00}, {"b2", 5.5015643181E-04, 7.2668688436E-06}},
       1.2455138894E-01,
       14,
       1.5},
      {"Thurber",
       "(b1 + b2*x + b3*x**2 + b4*x**3) / (1 + b5*x + b6*x**2 + b7*x**3)",
       "b1=1000,b2=1000,b3=400,b4=40,b5=0.7,b6=0.3,b7=0.03",
       {{"b1", 1.2881396800E+03, 4.6647963344E+00},
        {"b2", 1.4910792535E+03, 3.9571156086E+01},
        {"b3", 5.8323836877E+02, 2.8698696102E+01},
        {"b4", 7.5416644291E+01, 5.5675370270E+00},
        {"b5", 9.6629502864E-01, 3.1333340687E-02},
        {"b6", 3.9797285797E-01, 1.4984928198E-02},
        {"b7", 4.9727297349E-02, 6.5842344623E-03}},
       5.6427082397E+03,
       37,
       8.0},
  };
  for (const Problem& p : problems) {
    TempDir dir;
    std::string input;
    for (int i = 0; i < 8; ++i) input += "F 50 N\nL\n";
    input += "V\nE\nn\n";
    const std::string data = std::string(KREL_TEST_DATA "/nist/") + p.file + ".dat";
    const RunResult r = pfit({"-m", p.formula, "-p", p.start, "-c", "2,1", data}, input, dir);
    ASSERT_EQ(r.status, 0) << p.file << r.err;
    // Unweighted: the reader and the listing say so.
    EXPECT_NE(r.out.find("NO ERRORS GIVEN: THE FIT IS UNWEIGHTED"), std::string::npos);
    EXPECT_NE(r.out.find("Chi-squared and probability not calculated"), std::string::npos);

    const std::vector<double> res = residual_values(r.out);
    ASSERT_EQ(res.size(), 8u) << p.file;
    std::size_t stop = 1;
    while (stop < res.size() && res[stop] < res[stop - 1]) ++stop;
    ASSERT_LT(stop, res.size()) << p.file << ": the sum of squares kept falling";
    // The residual figure is sqrt(sum of squares)/n, shown to five digits.
    const double want_res = std::sqrt(p.rss) / p.n;
    EXPECT_NEAR(res.back(), want_res, std::pow(10.0, std::floor(std::log10(want_res)) - 4))
        << p.file;

    const auto rows = last_table(r.out);
    for (const Certified& c : p.certified) {
      ASSERT_EQ(rows.count(c.name), 1u) << p.file << " " << c.name;
      const Row& row = rows.at(c.name);
      EXPECT_LE(std::fabs(row.value - c.value), p.units * table_unit(row.value))
          << p.file << " " << c.name << ": " << row.value << " against " << c.value;
      // The % deviation is the certified standard deviation, to the two decimals shown and the
      // precision of the value.
      const double want = 100.0 * c.sd / c.value;
      EXPECT_NEAR(row.deviation, want, 0.01 + 0.01 * p.units * want) << p.file << " " << c.name;
    }
  }
}

// Points of a peak on a background with errors of their own, written as x, y, e lines.
struct Peak {
  std::vector<double> x, y, e;
  std::string text() const {
    std::ostringstream s;
    s.precision(9);
    for (std::size_t i = 0; i < x.size(); ++i) s << x[i] << ' ' << y[i] << ' ' << e[i] << '\n';
    return s.str();
  }
};
Peak example_peak() {
  Peak p;
  for (int i = 0; i < 60; ++i) {
    const double x = -3.0 + 0.1 * i;
    const double t = (x - 0.2) / 0.5;
    const double noise = 2.0 * std::sin(7.0 * i);  // fixed, so the test is the same every run
    p.x.push_back(x);
    p.y.push_back(50.0 * std::exp(-t * t / 2) + 5.0 + x + noise);
    p.e.push_back(1.0 + 0.05 * i);
  }
  return p;
}

// With errors the residuals are weighted: the residual figure at given parameters is the
// chi-squared computed here in double, and after a fit the listing's reduced chi-squared is the
// sum the fit minimised over the degrees of freedom.
TEST(PfitSession, WeightedResidualsGiveTheChiSquared) {
  TempDir dir;
  const Peak peak = example_peak();
  dir.write("peak.dat", peak.text());
  const double h = 45, c = 0.1, s = 0.6, a = 4, b = 1.5;
  double chisq = 0;
  for (std::size_t i = 0; i < peak.x.size(); ++i) {
    const double t = (peak.x[i] - c) / s;
    const double yc = h * std::exp(-t * t / 2) + a + b * peak.x[i];
    chisq += std::pow((yc - peak.y[i]) / peak.e[i], 2);
  }
  const char* formula = "gauss(x,h,c,s) + a + b*x";
  const RunResult fixed =
      pfit({"-m", formula, "-p", "h=45,c=0.1,s=0.6,a=4,b=1.5", "peak.dat"}, "F\nL\nE\nn\n", dir);
  ASSERT_EQ(fixed.status, 0) << fixed.err;
  EXPECT_EQ(fixed.out.find("NO ERRORS GIVEN"), std::string::npos);
  const std::vector<double> at_start = residual_values(fixed.out);
  ASSERT_EQ(at_start.size(), 1u);
  const double n = static_cast<double>(peak.x.size());
  EXPECT_NEAR(std::pow(at_start[0] * n, 2), chisq, 2e-4 * chisq);

  TempDir fit_dir;
  fit_dir.write("peak.dat", peak.text());
  const RunResult fit = pfit({"-m", formula, "-p", "h=45,c=0.1,s=0.6,a=4,b=1.5", "peak.dat"},
                             "F 50 N\nF 50 N\nL\nE\nn\n",
                             fit_dir);
  ASSERT_EQ(fit.status, 0) << fit.err;
  const std::vector<double> after = residual_values(fit.out);
  ASSERT_EQ(after.size(), 1u);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      fit.out, m, std::regex("Reduced CHI-squared is now +([-+.0-9E]+) +for +([0-9]+)")));
  const double chired = std::stod(m[1]);
  ASSERT_EQ(std::stoi(m[2]), 55);
  const double minimised = std::pow(after[0] * n, 2) / 55.0;
  // G10.2 shows two digits.
  EXPECT_NEAR(chired, minimised, 0.05 * minimised);
  EXPECT_LT(minimised * 55.0, chisq);
}

bool has_line(const std::string& out, const std::string& line) {
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);) {
    if (l == line) return true;
  }
  return false;
}

struct ReaderCase {
  const char* name;
  std::vector<std::string> args;  // after -m and the formula
  std::string input;
  std::vector<std::string> lines;  // each must be a whole line of the output
};

// The reader in the dialogue: the data file of the command line read as the first command R,
// R alone asking for a name, R naming another file, and what is skipped, refused and averaged.
TEST(PfitSession, ReaderInTheDialogue) {
  TempDir dir;
  std::string big;
  for (int i = 0; i < 2101; ++i) big += std::to_string(i) + " " + std::to_string(i % 7) + "\n";
  dir.write("big.dat", big);
  dir.write("small.dat", "# x y\n1 2\n2 nan\n3 4\n4 inf\n5 6\n");
  dir.write("other.dat", "1,2,0.5\n2,3,0.5\n3,4,0.5\n");
  const std::vector<ReaderCase> cases = {
      {"first command",
       {"small.dat"},
       "E\nn\n",
       {" pfit>R small.dat",
        " 2 LINES WITH A VALUE THAT IS NOT FINITE SKIPPED",
        " 3 POINTS READ FROM small.dat",
        " NO ERRORS GIVEN: THE FIT IS UNWEIGHTED"}},
      {"R alone asks, R names another",
       {},
       "R\nsmall.dat\nR other.dat\nE\nn\n",
       {" pfit> Give input filename :  2 LINES WITH A VALUE THAT IS NOT FINITE SKIPPED",
        " pfit> 3 POINTS READ FROM other.dat"}},
      {"too many points",
       {"big.dat"},
       "E\nn\n",
       {" FILE big.dat HAS 2101 POINTS, MORE THAN THE 2100 THE PACKAGE HOLDS - USE --bin 2 TO "
        "AVERAGE 2 NEIGHBOURING POINTS",
        " DATA UNCHANGED"}},
      {"binned",
       {"--bin", "2", "big.dat"},
       "E\nn\n",
       {" 2101 POINTS AVERAGED IN GROUPS OF 2", " 1051 POINTS READ FROM big.dat"}},
      {"a file that cannot be read keeps the data",
       {"other.dat"},
       "R missing.dat\nD\nE\nn\n",
       {" pfit> CANNOT OPEN FILE missing.dat - DATA UNCHANGED",
        " THERE ARE    3 DATA POINTS IN CURRENT FITTING RANGE"}},
      {"-c picks columns", {"-c", "3,1", "other.dat"}, "E\nn\n", {" 3 POINTS READ FROM other.dat"}},
  };
  for (const ReaderCase& c : cases) {
    std::vector<std::string> args = {"-m", "a + b*x"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const RunResult r = pfit(args, c.input, dir);
    EXPECT_EQ(r.status, 0) << c.name << r.err;
    for (const std::string& line : c.lines) {
      EXPECT_TRUE(has_line(r.out, line)) << c.name << ": no line\n" << line << "\nin\n" << r.out;
    }
  }
}

// The save file is applied only to the formula it was written for; the record beside it names
// that formula. Values given with -p replace saved ones.
TEST(PfitSession, SaveFileOnlyForItsFormula) {
  TempDir dir;
  dir.write("line.dat", "1 3\n2 5\n3 7.5\n4 9\n");
  const RunResult first =
      pfit({"-m", "a + b*x", "-p", "a=1,b=1", "line.dat"}, "V 1 7 0\nS\nE\nn\n", dir);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(dir.read("pfit.ffn.formula"), "a + b*x\n");

  const RunResult same = pfit({"-m", "a + b*x", "-p", "b=3"}, "V\nE\nn\n", dir);
  const auto rows = last_table(same.out);
  ASSERT_EQ(rows.size(), 2u) << same.out;
  EXPECT_EQ(rows.at("a").value, 7.0);  // from the save file
  EXPECT_EQ(rows.at("b").value, 3.0);  // from -p
  EXPECT_EQ(same.out.find("NOT USED"), std::string::npos);

  const RunResult other = pfit({"-m", "a + b*x + c*x*x", "-p", "b=2"}, "V\nE\nn\n", dir);
  EXPECT_TRUE(
      has_line(other.out, " SAVE FILE pfit.ffn WAS NOT WRITTEN FOR THIS FORMULA - NOT USED"))
      << other.out;
  const auto fresh = last_table(other.out);
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh.at("a").value, 1.0);  // parameters without a start value start at 1
  EXPECT_EQ(fresh.at("b").value, 2.0);
  EXPECT_EQ(fresh.at("c").value, 1.0);
}

// A free parameter at 0 cannot move: F names it before fitting.
TEST(PfitSession, ZeroStartOfAFreeParameterIsNamed) {
  TempDir dir;
  dir.write("line.dat", "1 3\n2 5\n3 7.5\n4 9\n");
  const RunResult r = pfit(
      {"-m", "a + b*x + c", "-p", "a=0,c=0", "line.dat"}, "F\nF 5 N\nV 3 0 0\nF 5 N\nE\nn\n", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(
      has_line(r.out, " pfit> FREE PARAMETERS AT 0 CANNOT MOVE: a c - GIVE THEM A VALUE WITH V"))
      << r.out;
  EXPECT_TRUE(has_line(
      r.out, " pfit> pfit> FREE PARAMETERS AT 0 CANNOT MOVE: a - GIVE THEM A VALUE WITH V"))
      << r.out;
}

struct BadCommandLine {
  std::vector<std::string> args;
  std::string error;
};

// Errors before the dialogue: one line on the error stream, status 2, nothing written.
TEST(PfitSession, BadCommandLinesEndBeforeTheDialogue) {
  const std::vector<BadCommandLine> cases = {
      {{"data.dat"},
       " pfit: usage: pfit -m FORMULA [-p name=value,...] [-c X,Y[,E]] [--bin k] "
       "[datafile]"},
      {{"-m", "a*exp(-x/t"}, " pfit: formula error at position 3: 'exp(' is never closed"},
      {{"-m", "a*x", "-p", "b=1"}, " pfit: -p names 'b', which is not a parameter of the formula"},
      {{"-m", "a*x", "-p", "a=one"}, " pfit: -p wants name=value: 'a=one'"},
      {{"-m", "a*x", "-c", "0,1"}, " pfit: -c wants X,Y or X,Y,E: column numbers from 1 to 1000"},
      {{"-m", "a*x", "-c", "1,2,3,4"},
       " pfit: -c wants X,Y or X,Y,E: column numbers from 1 to 1000"},
      {{"-m", "a*x", "-c", "1"}, " pfit: -c wants X,Y or X,Y,E: column numbers from 1 to 1000"},
      {{"-m", "a*x", "--bin", "0"},
       " pfit: --bin wants a whole number of points from 1 to 1000000"},
      {{"-m", "a*x", "-q"}, " pfit: unknown option '-q'"},
      {{"-m", "a*x", "a.dat", "b.dat"}, " pfit: more than one data file: 'b.dat'"},
      {{"-m"}, " pfit: option -m needs a value"},
      {{"-m", "x*2"}, " pfit: the formula has no parameter to fit"},
  };
  for (const BadCommandLine& c : cases) {
    TempDir dir;
    const RunResult r = pfit(c.args, "E\nn\n", dir);
    EXPECT_EQ(r.status, 2) << c.error;
    EXPECT_EQ(r.err, c.error + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(dir.exists("pfit.ffn")) << c.error;
  }
}

TEST(PfitSession, FormulaWithoutXIsAConstantModel) {
  TempDir dir;
  dir.write("line.dat", "1 3\n2 5\n3 7\n");
  const RunResult r = pfit({"-m", "c", "-p", "c=1", "line.dat"}, "F 20 N\nV\nE\nn\n", dir);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind(" WARNING: THE FORMULA DOES NOT USE x - THE MODEL IS A CONSTANT\n", 0), 0u)
      << r.out;
  const auto rows = last_table(r.out);
  ASSERT_EQ(rows.count("c"), 1u);
  EXPECT_NEAR(rows.at("c").value, 5.0, 1e-3);
}

}  // namespace
