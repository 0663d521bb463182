// The command line of pfit: the formula, start values, columns, binning and the data file.
#include "apps/pfit/pfit_options.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include "apps/pfit/option_values.h"

namespace pfit {

namespace {

// Walks the arguments once from left to right, sorting each into the data file or an option with
// its value. Options are filled in on the way, so after a false return they may hold part of the
// command line. Repeated -p options add up, while a later -m, -c or --bin replaces the earlier
// one. Only after the walk is a missing formula reported.
constexpr int kMaxBin = 1000000;
constexpr std::size_t kMaxFileName = 77;  // "R " and the name fit the 80 characters of a command

bool parse_float(std::string_view s, float& v) {
  // from_chars accepts no leading plus sign, so "+2.5" is cut to "2.5" first.
  if (s.size() > 1 && s[0] == '+') s.remove_prefix(1);
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars also reads "inf" and "nan", which isfinite turns away.
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

// "name=value,name=value".
bool parse_starts(std::string_view s, Options& o, std::string& error) {
  while (true) {
    const std::size_t comma = s.find(',');
    const std::string_view item = s.substr(0, comma);
    const std::size_t eq = item.find('=');
    float v = 0.0f;
    if (eq == std::string_view::npos || eq == 0 || !parse_float(item.substr(eq + 1), v)) {
      error = "-p wants name=value: '" + std::string(item) + "'";
      return false;
    }
    // Names are not checked against the formula here, and a repeated name is kept as a further
    // entry.
    o.starts.emplace_back(std::string(item.substr(0, eq)), v);
    if (comma == std::string_view::npos) return true;
    s.remove_prefix(comma + 1);
  }
}

}  // namespace

bool parse_options(int argc, const char* const argv[], Options& o, std::string& error) {
  bool have_formula = false;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    std::string_view name = arg;
    std::string_view value;
    bool joined = false;
    // A lone "-" is too short for an option and is taken as the data file.
    if (arg.size() > 1 && arg[0] == '-') {
      const std::size_t eq = arg.find('=');
      // -p name=value holds '=' itself: only "-x=" and "--name=" join a value.
      if (eq != std::string_view::npos && (eq == 2 || arg.substr(0, 2) == "--")) {
        // "--bin=4" gives "--bin" and "4", and "-p=a=1" gives "-p" and "a=1"; "-pa=1" stays whole
        // and is refused as unknown.
        name = arg.substr(0, eq);
        value = arg.substr(eq + 1);
        joined = true;
      }
    } else {
      if (!o.data_file.empty()) {
        error = "more than one data file: '" + std::string(arg) + "'";
        return false;
      }
      if (arg.size() > kMaxFileName) {
        error = "data file name longer than " + std::to_string(kMaxFileName) + " characters";
        return false;
      }
      o.data_file = std::string(arg);
      continue;
    }
    const bool takes_value = name == "-m" || name == "-p" || name == "-c" || name == "--bin";
    if (!takes_value) {
      error = "unknown option '" + std::string(arg) + "'";
      return false;
    }
    if (!joined) {
      if (i + 1 >= argc) {
        error = "option " + std::string(name) + " needs a value";
        return false;
      }
      // The next argument is taken whatever it looks like, so a value may begin with '-'.
      value = argv[++i];
    }
    if (name == "-m") {
      o.formula = std::string(value);
      have_formula = true;
    } else if (name == "-p") {
      if (!parse_starts(value, o, error)) return false;
    } else if (name == "-c") {
      if (!parse_columns(value, o.columns, error)) return false;
    } else if (!parse_int(value, 1, kMaxBin, o.bin)) {
      error = "--bin wants a whole number of points from 1 to " + std::to_string(kMaxBin);
      return false;
    }
  }
  if (!have_formula) {
    error = "usage: pfit -m FORMULA [-p name=value,...] [-c X,Y[,E]] [--bin k] [datafile]";
    return false;
  }
  return true;
}

}  // namespace pfit
