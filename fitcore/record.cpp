// The JSON record of a fit result (nlohmann-json).
#include "fitcore/record.h"

#include <cmath>
#include <cstdio>

namespace fitcore {

namespace {

// A finite number, or null.
Json number(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

}  // namespace

// The keys depend on the outcome: a fit that was not made returns early with only its end, the
// error and the points in use, so a reader has to look at "end" before any other key.
Json fit_record(const FitResult& r) {
  Json j;
  if (!r.fitted) {
    j["end"] = "not_fitted";
    j["error"] = r.problem;
    j["points_in_use"] = r.points_in_use;
    return j;
  }
  Json params = Json::array();
  for (const ParameterResult& p : r.parameters) {
    // Each inner pair starts with a string, so nlohmann-json builds an object from the list, not
    // an array. An infinite bound comes out as null.
    params.push_back({{"name", p.name},
                      {"start", number(p.start)},
                      {"value", number(p.value)},
                      {"error", p.free ? number(p.error) : Json(nullptr)},
                      {"error_unscaled", p.free ? number(p.error_unscaled) : Json(nullptr)},
                      {"state", p.free ? "free" : "fixed"},
                      {"lower", number(p.lower)},
                      {"upper", number(p.upper)},
                      {"at_bound",
                       p.at_bound < 0   ? Json("lower")
                       : p.at_bound > 0 ? Json("upper")
                                        : Json(nullptr)}});
  }
  j["parameters"] = params;
  Json names = Json::array();
  // The names follow the order of free_parameters, which is also the order of the matrix's rows
  // and columns; the two must stay in step.
  for (const int i : r.free_parameters)
    names.push_back(r.parameters[static_cast<std::size_t>(i)].name);
  Json matrix = Json::array();
  const std::size_t n = r.free_parameters.size();
  for (std::size_t a = 0; a < n; ++a) {
    Json row = Json::array();
    // The correlation is stored flat by rows: with n = 3, row 1 and column 2 read element 5.
    for (std::size_t b = 0; b < n; ++b) row.push_back(number(r.correlation[a * n + b]));
    matrix.push_back(row);
  }
  j["correlation"] = {{"parameters", names}, {"matrix", matrix}};
  j["error_convention"] = r.loss == Loss::kLinear
                              ? "error: covariance scaled by the reduced chi-squared"
                              : "error: covariance of the loss-weighted Jacobian scaled by the "
                                "objective per degree of freedom";
  j["method"] = method_code(r.method);
  j["loss"] = loss_code(r.loss);
  j["loss_scale"] = number(r.loss_scale);
  j["points_in_use"] = r.points_in_use;
  j["x_range"] = {number(r.x_low), number(r.x_high)};
  j["start_sum_of_squares"] = number(r.start_sum_of_squares);
  j["sum_of_squares"] = number(r.sum_of_squares);
  j["objective"] = number(r.objective);
  // Without errors on the points the sum of squares is not a chi-squared, hence null.
  j["chi_squared"] = r.have_errors ? number(r.sum_of_squares) : Json(nullptr);
  j["degrees_of_freedom"] = r.degrees_of_freedom;
  j["reduced_chi_squared"] = number(r.reduced_chi_squared);
  j["probability"] = number(r.probability);
  j["evaluations"] = r.evaluations;
  j["jacobian_evaluations"] = r.jacobian_evaluations;
  j["evaluation_limit"] = r.evaluation_limit;
  j["restarts"] = r.restarts;
  j["end"] = end_code(r.end);
  Json warnings = Json::array();
  for (const Warning& w : r.warnings) warnings.push_back({{"code", w.code}, {"text", w.text}});
  j["warnings"] = warnings;
  return j;
}

std::string json_line(const Json& j) {
  // Indent -1 keeps the record on one line, and the replace handler puts U+FFFD for invalid UTF-8
  // where the default handler would throw.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Decodes each sequence and checks the code point as well as the byte pattern; an empty string is
// valid.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    int extra = 0;
    unsigned min = 0;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      extra = 1;
      min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2;
      min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3;
      min = 0x10000;
    } else {
      return false;
    }
    if (i + static_cast<std::size_t>(extra) >= s.size()) return false;  // cut short
    // Keeps the lead byte's payload bits: the mask is 0x1F, 0x0F or 0x07 for 1, 2 or 3
    // continuation bytes.
    unsigned cp = c & (0x3Fu >> extra);
    for (int k = 1; k <= extra; ++k) {
      const auto d = static_cast<unsigned char>(s[i + static_cast<std::size_t>(k)]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3Fu);
    }
    // Overlong forms fall under min: C0 AF decodes to 0x2F, below 0x80. Surrogates and values past
    // U+10FFFF are refused too.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return true;
}

// The backslash is escaped as well, as \x5C, so that a literal "\x0A" in the input stays distinct
// from an escaped newline.
std::string escaped_bytes(std::string_view s) {
  std::string out;
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would otherwise reach %02X as a negative int and
    // print as FFFFFFC3.
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += ch;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02X", c);
      out += b;
    }
  }
  return out;
}

}  // namespace fitcore
