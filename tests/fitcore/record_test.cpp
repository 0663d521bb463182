// The fit core's JSON record read back by an independent reader (Python's json module): every
// number as the result holds it, nulls where it holds no finite number, names that are not
// valid UTF-8, the method, loss and bounds, and the record of a fit that was not made.
#include "fitcore/record.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fitcore/fit.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_dir.h"

namespace fitcore {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Prints one line per number of the record, "key value", the value as float.hex() or None, and
// the names as JSON with ASCII escapes.
constexpr const char* kReadBack = R"(
import json, sys
r = json.load(open(sys.argv[1], encoding="utf-8"))
h = lambda v: "None" if v is None else float(v).hex()
for i, p in enumerate(r["parameters"]):
    print("name", i, json.dumps(p["name"]))
    print("state", i, p["state"])
    for key in ("start", "value", "error", "error_unscaled"):
        print(key, i, h(p[key]))
print("free", 0, len(r["correlation"]["parameters"]), len(r["correlation"]["matrix"]))
for a, row in enumerate(r["correlation"]["matrix"]):
    for b, v in enumerate(row):
        print("correlation", a * len(row) + b, h(v))
for key in ("sum_of_squares", "chi_squared", "reduced_chi_squared", "probability"):
    print(key, 0, h(r[key]))
for key in ("points_in_use", "degrees_of_freedom", "evaluations", "restarts"):
    print(key, 0, r[key])
print("end", 0, r["end"])
print("warnings", 0, ",".join(w["code"] for w in r["warnings"]))
)";

// What the reader printed, by "key index".
std::map<std::string, std::string> read_back(const std::string& json_text) {
  testing_support::TempDir dir;
  dir.write("fit.json", json_text);
  const testing_support::RunResult run = testing_support::run_program(
      "/usr/bin/python3", {"-c", kReadBack, "fit.json"}, "", {}, dir.path());
  EXPECT_EQ(run.status, 0) << run.err;
  std::map<std::string, std::string> out;
  std::istringstream lines(run.out);
  std::string key, index, value;
  while (lines >> key >> index && std::getline(lines >> std::ws, value)) {
    out[key + " " + index] = value;
  }
  return out;
}

// The double a float.hex() text names exactly, NaN for None.
double from_hex(const std::string& text) {
  if (text == "None") return std::numeric_limits<double>::quiet_NaN();
  return std::strtod(text.c_str(), nullptr);
}

// A finite number read back as itself, bit for bit; anything else as null.
void expect_number(const std::map<std::string, std::string>& out,
                   const std::string& key,
                   double expected) {
  const auto it = out.find(key);
  ASSERT_NE(it, out.end()) << key;
  if (std::isfinite(expected)) {
    EXPECT_EQ(from_hex(it->second), expected) << key << ": " << it->second;
  } else {
    EXPECT_EQ(it->second, "None") << key;
  }
}

// p0 exp(-((x - p1)/p2)^2 / 2) + p3; a fifth parameter is ignored.
void peak(void*, int, const double p[], int n, const double x[], double yc[]) {
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    yc[j] = p[0] * std::exp(-0.5 * t * t) + p[3];
  }
}

TEST(FitCoreRecord, AnIndependentReaderGetsEveryNumberOfTheResult) {
  std::vector<double> x, y, e;
  for (int j = 0; j < 60; ++j) {
    x.push_back(0.25 * j);
    e.push_back(0.3 + 0.01 * j);
    const double t = (x.back() - 7.0) / 1.5;
    y.push_back(12.0 * std::exp(-0.5 * t * t) + 1.0 + e.back() * std::sin(1.7 * j));
  }
  // A free parameter the model ignores (infinite error, NaN correlations), a fixed one, and a
  // name that is not valid UTF-8.
  const Parameter parameters[] = {{"height", 10.0},
                                  {"centre \xC3\xA9", 6.5},
                                  {"w\xFF\xFEidth", 1.0},
                                  {"flat", 1.0, false},
                                  {"unused", 3.0}};
  const FitResult r = fit(make_data(x, y, e), {}, Model{peak, nullptr}, parameters);
  ASSERT_TRUE(r.fitted) << r.problem;
  ASSERT_TRUE(std::isinf(r.parameters[4].error));
  std::string line;
  ASSERT_NO_THROW(line = json_line(fit_record(r)));
  EXPECT_EQ(line.find('\n'), std::string::npos);
  EXPECT_TRUE(valid_utf8(line));

  const std::map<std::string, std::string> out = read_back(line);
  const char* names[] = {
      R"("height")", R"("centre \u00e9")", R"("w\ufffd\ufffdidth")", R"("flat")", R"("unused")"};
  for (std::size_t i = 0; i < r.parameters.size(); ++i) {
    const ParameterResult& p = r.parameters[i];
    const std::string n = " " + std::to_string(i);
    EXPECT_EQ(out.at("name" + n), names[i]);
    EXPECT_EQ(out.at("state" + n), p.free ? "free" : "fixed");
    expect_number(out, "start" + n, p.start);
    expect_number(out, "value" + n, p.value);
    // A fixed parameter has no error to report.
    expect_number(out, "error" + n, p.free ? p.error : std::nan(""));
    expect_number(out, "error_unscaled" + n, p.free ? p.error_unscaled : std::nan(""));
  }
  const std::size_t nfree = r.free_parameters.size();
  EXPECT_EQ(out.at("free 0"), std::to_string(nfree) + " " + std::to_string(nfree));
  for (std::size_t k = 0; k < nfree * nfree; ++k) {
    expect_number(out, "correlation " + std::to_string(k), r.correlation[k]);
  }
  expect_number(out, "sum_of_squares 0", r.sum_of_squares);
  expect_number(out, "chi_squared 0", r.sum_of_squares);
  expect_number(out, "reduced_chi_squared 0", r.reduced_chi_squared);
  expect_number(out, "probability 0", r.probability);
  EXPECT_EQ(out.at("points_in_use 0"), std::to_string(r.points_in_use));
  EXPECT_EQ(out.at("degrees_of_freedom 0"), std::to_string(r.degrees_of_freedom));
  EXPECT_EQ(out.at("evaluations 0"), std::to_string(r.evaluations));
  EXPECT_EQ(out.at("restarts 0"), std::to_string(r.restarts));
  EXPECT_EQ(out.at("end 0"), end_code(r.end));
  EXPECT_EQ(out.at("warnings 0"), "UNDETERMINED");
}

void peak_jacobian(
    void*, int, const double p[], int n, const double x[], double yc[], double jac[]) {
  for (int j = 0; j < n; ++j) {
    const double t = (x[j] - p[1]) / p[2];
    const double g = std::exp(-0.5 * t * t);
    yc[j] = p[0] * g + p[3];
    jac[j] = g;
    jac[n + j] = p[0] * g * t / p[2];
    jac[2 * n + j] = p[0] * g * t * t / p[2];
    jac[3 * n + j] = 1.0;
  }
}

TEST(FitCoreRecord, MethodLossAndBoundsAreRecorded) {
  std::vector<double> x, y;
  for (int j = 0; j < 60; ++j) {
    x.push_back(0.25 * j);
    const double t = (x.back() - 7.0) / 1.5;
    y.push_back(12.0 * std::exp(-0.5 * t * t) - 0.5 + 0.1 * std::sin(1.7 * j));
  }
  // The background is held at its lower bound 0; the height has an upper bound that does not
  // hold; the centre has none.
  const Parameter parameters[] = {{"height", 10.0, true, -kInf, 100.0},
                                  {"centre", 6.5},
                                  {"width", 1.0, true, 0.1, 10.0},
                                  {"flat", 1.0, true, 0.0}};
  FitOptions options;
  options.loss = Loss::kSoftL1;
  options.loss_scale = 0.25;
  const FitResult r =
      fit(make_data(x, y, {}), {}, Model{peak, nullptr, peak_jacobian}, parameters, options);
  ASSERT_TRUE(r.fitted) << r.problem;
  const Json j = Json::parse(json_line(fit_record(r)));
  EXPECT_EQ(j.at("method"), "lm");
  EXPECT_EQ(j.at("loss"), "soft_l1");
  EXPECT_EQ(j.at("loss_scale"), 0.25);
  EXPECT_EQ(j.at("objective"), r.objective);
  EXPECT_LT(r.objective, r.sum_of_squares);
  EXPECT_EQ(j.at("sum_of_squares"), r.sum_of_squares);
  EXPECT_EQ(j.at("jacobian_evaluations"), r.jacobian_evaluations);
  EXPECT_GT(r.jacobian_evaluations, 0);
  const Json& p = j.at("parameters");
  ASSERT_EQ(p.size(), 4u);
  EXPECT_TRUE(p[0].at("lower").is_null());
  EXPECT_EQ(p[0].at("upper"), 100.0);
  EXPECT_TRUE(p[0].at("at_bound").is_null());
  EXPECT_TRUE(p[1].at("lower").is_null());
  EXPECT_TRUE(p[1].at("upper").is_null());
  EXPECT_EQ(p[2].at("lower"), 0.1);
  EXPECT_EQ(p[2].at("upper"), 10.0);
  EXPECT_EQ(p[3].at("lower"), 0.0);
  EXPECT_EQ(p[3].at("at_bound"), "lower");
  EXPECT_TRUE(p[3].at("error").is_null());
  EXPECT_TRUE(p[0].at("error").is_number());
  EXPECT_EQ(j.at("warnings")[0].at("code"), "AT_BOUND");
  // The derivative-free method, chosen or taken for want of a Jacobian, is recorded as such.
  options.method = Method::kVa05;
  const FitResult v =
      fit(make_data(x, y, {}), {}, Model{peak, nullptr, peak_jacobian}, parameters, options);
  EXPECT_EQ(Json::parse(json_line(fit_record(v))).at("method"), "va05");
  const FitResult w = fit(make_data(x, y, {}), {}, Model{peak, nullptr}, parameters);
  const Json jw = Json::parse(json_line(fit_record(w)));
  EXPECT_EQ(jw.at("method"), "va05");
  EXPECT_EQ(jw.at("loss"), "linear");
  EXPECT_EQ(jw.at("jacobian_evaluations"), 0);
}

TEST(FitCoreRecord, AFitNotMadeRecordsItsProblem) {
  const std::vector<double> x = {1, 2}, y = {3, 4};
  const Parameter parameters[] = {{"a", 1.0}, {"b", 1.0}};
  const FitResult r = fit(make_data(x, y, {}), {}, Model{peak, nullptr}, parameters);
  ASSERT_FALSE(r.fitted);
  const Json j = Json::parse(json_line(fit_record(r)));
  EXPECT_EQ(j.at("end"), "not_fitted");
  EXPECT_EQ(j.at("error"), r.problem);
  EXPECT_EQ(j.at("points_in_use"), 2);
  EXPECT_FALSE(j.contains("parameters"));
}

TEST(FitCoreRecord, Utf8IsJudgedByTheWholeEncoding) {
  struct Case {
    const char* text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},
      {"\xC3\xA9", true},           // two bytes
      {"\xE2\x82\xAC", true},       // three
      {"\xF0\x9F\x98\x80", true},   // four
      {"\xC3", false},              // cut short at the end
      {"\xE2\x82", false},          // cut short
      {"\xC0\x80", false},          // overlong
      {"\xED\xA0\x80", false},      // a surrogate
      {"\xF4\x90\x80\x80", false},  // above U+10FFFF
      {"\xC3\x28", false},          // a continuation byte missing
      {"\x80", false},              // a continuation byte alone
  };
  for (const Case& c : cases) EXPECT_EQ(valid_utf8(c.text), c.valid) << escaped_bytes(c.text);
  EXPECT_EQ(escaped_bytes("a\\b\xFF\n"), "a\\x5Cb\\xFF\\x0A");
}

}  // namespace
}  // namespace fitcore
