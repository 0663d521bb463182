// The JSON record of a fit: one view of a fit result, for programs that read results.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fitcore/fit.h"

namespace fitcore {

using Json = nlohmann::ordered_json;

// The record of r: parameters (name, start, value, error, error_unscaled, state, lower and
// upper, null when infinite, at_bound "lower", "upper" or null), the correlation of the free
// ones, the method ("lm", "va05"), the loss ("linear", "soft_l1", "cauchy") and its scale,
// points, sums of squares and the objective, chi-squared figures (null without errors),
// evaluations (and of them Jacobian evaluations), restarts, the end and the warnings. Numbers
// that are not finite are null. A result that was not fitted gives end "not_fitted" and its
// problem as "error".
Json fit_record(const FitResult& r);

// One line of JSON. Text that is not valid UTF-8 has each invalid byte replaced by U+FFFD, so
// that writing never fails.
std::string json_line(const Json& j);

// True when s is valid UTF-8.
bool valid_utf8(std::string_view s);

// s with every byte outside printable ASCII written as \xHH: a faithful text for any bytes.
std::string escaped_bytes(std::string_view s);

}  // namespace fitcore
