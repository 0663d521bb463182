// Number editing: the fields of I, F, E, G and A items, and the list-directed forms of numbers.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "runtime/layout_internal.h"

namespace runtime::layout_detail {

namespace {

void put_stars(std::string& out, int w) { out.append(static_cast<std::size_t>(w), '*'); }

// Right-aligns `text` in w columns (w = 0: as wide as needed); asterisks when it does not fit.
void put_right(std::string& out, std::string_view text, int w) {
  if (w == 0) {
    out.append(text);
  } else if (text.size() > static_cast<std::size_t>(w)) {
    put_stars(out, w);
  } else {
    out.append(static_cast<std::size_t>(w) - text.size(), ' ');
    out.append(text);
  }
}

// Iw.m: at least m digits (m = 0 and a zero value: no digit at all); the sign needs a column.
void put_int(std::string& out, std::int64_t v, int w, int m) {
  std::array<char, 24> digits{};
  const bool neg = v < 0;
  std::uint64_t mag = neg ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  std::size_t n = 0;
  while (mag != 0) {
    digits[n++] = static_cast<char>('0' + mag % 10);
    mag /= 10;
  }
  const std::size_t least = m < 0 ? 1 : static_cast<std::size_t>(m);
  const std::size_t shown = std::max(n, least);
  const std::size_t len = shown + (neg ? 1 : 0);
  if (w > 0 && len > static_cast<std::size_t>(w)) {
    put_stars(out, w);
    return;
  }
  if (w > 0) out.append(static_cast<std::size_t>(w) - len, ' ');
  if (neg) out += '-';
  out.append(shown - n, '0');
  for (std::size_t k = n; k > 0; --k) out += digits[k - 1];
}

// NaN and infinities, right-aligned in w: "Infinity" where it fits, else "Inf"; the sign of an
// infinity needs a column, NaN shows none. False when x is finite (nothing written).
bool put_infnan(std::string& out, double x, int w) {
  if (std::isnan(x)) {
    if (w != 0 && w < 3) {
      put_stars(out, w);
    } else {
      put_right(out, "NaN", w);
    }
    return true;
  }
  if (!std::isinf(x)) return false;
  const bool neg = x < 0;
  const int need_long = neg ? 9 : 8;
  const int need_short = neg ? 4 : 3;
  if (w == 0 || w >= need_long) {
    put_right(out, neg ? "-Infinity" : "Infinity", w);
  } else if (w >= need_short) {
    put_right(out, neg ? "-Inf" : "Inf", w);
  } else {
    put_stars(out, w);
  }
  return true;
}

// Fw.d of the magnitude a with sign `neg`: correctly rounded (ties to even) from the exact
// binary value. A negative value that rounds to zero keeps its sign. The optional leading zero
// goes when the field is one column short. False (nothing written) when it does not fit.
bool put_fixed(std::string& out, double a, bool neg, int w, int d) {
  std::array<char, kNumberBuffer> buf;  // filled by snprintf
  const int n = std::snprintf(buf.data(), buf.size(), "%.*f", d, a);
  if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) return false;
  std::string_view body(buf.data(), static_cast<std::size_t>(n));
  const bool point = d == 0;  // "%.0f" has no point; F editing always writes one
  std::size_t len = body.size() + (neg ? 1 : 0) + (point ? 1 : 0);
  const bool lead_zero = body.size() > 1 && body[0] == '0' && body[1] == '.';
  if (w > 0 && len > static_cast<std::size_t>(w) && lead_zero) {
    body.remove_prefix(1);
    --len;
  }
  if (w > 0 && len > static_cast<std::size_t>(w)) return false;
  if (w > 0) out.append(static_cast<std::size_t>(w) - len, ' ');
  if (neg) out += '-';
  out.append(body);
  if (point) out += '.';
  return true;
}

// Ew.d of the magnitude a: "0." then d digits and the exponent E+xx, or +xxx without the letter
// for three-digit exponents. The leading zero goes when the field is one column short.
void put_exp(std::string& out, double a, bool neg, int w, int d) {
  std::array<char, kNumberBuffer> buf;  // filled by snprintf
  std::string_view digits;
  int exponent = 0;
  if (a == 0) {
    std::memset(buf.data(), '0', static_cast<std::size_t>(d));
    digits = std::string_view(buf.data(), static_cast<std::size_t>(d));
  } else {
    // "D.DDDe+XX": the first digit, then d-1 more after the point.
    const int n = std::snprintf(buf.data(), buf.size(), "%.*e", d - 1, a);
    if (n <= 0 || static_cast<std::size_t>(n) >= buf.size()) {
      put_stars(out, w);
      return;
    }
    char* e = std::strchr(buf.data(), 'e');
    exponent = static_cast<int>(std::strtol(e + 1, nullptr, 10)) + 1;
    if (d > 1) std::memmove(buf.data() + 1, buf.data() + 2, static_cast<std::size_t>(d - 1));
    digits = std::string_view(buf.data(), static_cast<std::size_t>(d));
  }
  std::array<char, 8> exp_text{};
  std::size_t exp_len = 0;
  const int mag = std::abs(exponent);
  if (mag <= 99) exp_text[exp_len++] = 'E';
  exp_text[exp_len++] = exponent < 0 ? '-' : '+';
  if (mag > 99) exp_text[exp_len++] = static_cast<char>('0' + mag / 100);
  exp_text[exp_len++] = static_cast<char>('0' + mag / 10 % 10);
  exp_text[exp_len++] = static_cast<char>('0' + mag % 10);
  std::size_t len = (neg ? 1 : 0) + 2 + digits.size() + exp_len;
  bool lead_zero = true;
  if (len > static_cast<std::size_t>(w)) {
    lead_zero = false;
    --len;
  }
  if (len > static_cast<std::size_t>(w)) {
    put_stars(out, w);
    return;
  }
  out.append(static_cast<std::size_t>(w) - len, ' ');
  if (neg) out += '-';
  if (lead_zero) out += '0';
  out += '.';
  out.append(digits);
  out.append(exp_text.data(), exp_len);
}

// The limits of the fixed-form ranges of Gw.d, each rounded to T: entry k+1 holds
// 10^k * (1 - 0.5 * 10^-d) for k = -1 .. d (fewer when the rest lie beyond T's range). A value
// equal to a limit belongs to the upper range. The limit is (10^(d+1) - 5) * 10^(k-d-1), built
// as decimal text so that strtof/strtod round it exactly once; beyond 60 digits the 5 no longer
// moves any limit of a double, so longer digit strings are not needed.
template <class T>
const std::vector<T>& range_limits(int d) {
  static std::vector<std::vector<T>> memo(static_cast<std::size_t>(kMaxNumber) + 1);
  std::vector<T>& lim = memo[static_cast<std::size_t>(d)];
  if (lim.empty()) {
    constexpr int kTopExponent = std::numeric_limits<T>::max_exponent10 + 1;
    const int digits = std::min(d, 60);
    const int top = std::min(d, kTopExponent);
    std::string text(static_cast<std::size_t>(digits), '9');
    text += '5';
    const std::size_t mantissa = text.size();
    for (int k = -1; k <= top; ++k) {
      text.resize(mantissa);
      text += 'e';
      text += std::to_string(k - digits - 1);
      lim.push_back(text_to<T>(text.c_str()));
    }
  }
  return lim;
}

// The number of integer digits k (0..d) of the fixed form of Gw.d for the magnitude a > 0, or
// -1 when a needs the exponent form.
template <class T>
int general_range(T a, int d) {
  const std::vector<T>& lim = range_limits<T>(d);
  if (a < lim[0]) return -1;
  for (int k = 0; k <= d; ++k) {
    const std::size_t at = static_cast<std::size_t>(k) + 1;
    if (at >= lim.size() || a < lim[at]) return k;
  }
  return -1;
}

// Gw.d: fixed form with d significant digits in w-4 columns and 4 blanks, or Ew.d. Zero has
// d-1 decimals. When the fixed form does not fit, all w columns are asterisks.
template <class T>
void put_general(std::string& out, T x, int w, int d) {
  if (put_infnan(out, static_cast<double>(x), w)) return;
  const bool neg = std::signbit(x);
  const T a = std::fabs(x);
  const int k = a == 0 ? 1 : general_range(a, d);
  if (k < 0) {
    put_exp(out, static_cast<double>(a), neg, w, d);
    return;
  }
  if (w <= 4 || !put_fixed(out, static_cast<double>(a), neg, w - 4, d - k)) {
    put_stars(out, w);
    return;
  }
  out.append(4, ' ');
}

// A text item: A writes the whole text, Aw with w above the length puts blanks on the left,
// else the leftmost w characters.
void put_text(std::string& out, std::string_view text, int w) {
  if (w == 0) {
    out.append(text);
  } else if (static_cast<std::size_t>(w) > text.size()) {
    out.append(static_cast<std::size_t>(w) - text.size(), ' ');
    out.append(text);
  } else {
    out.append(text.substr(0, static_cast<std::size_t>(w)));
  }
}

// The shortest decimal text of a number, for A items handed a number.
std::string_view number_text(const Value& v, std::array<char, 64>& buf) {
  std::to_chars_result r{};
  char* first = buf.data();
  char* last = buf.data() + buf.size();
  if (const auto* i = std::get_if<std::int32_t>(&v)) {
    r = std::to_chars(first, last, *i);
  } else if (const auto* f = std::get_if<float>(&v)) {
    r = std::to_chars(first, last, *f);
  } else {
    r = std::to_chars(first, last, std::get<double>(v));
  }
  return {first, static_cast<std::size_t>(r.ptr - first)};
}

double as_double(const Value& v) {
  if (const auto* i = std::get_if<std::int32_t>(&v)) return *i;
  if (const auto* f = std::get_if<float>(&v)) return static_cast<double>(*f);
  return std::get<double>(v);
}

}  // namespace

void put_value(std::string& out, const Item& it, const Value& v) {
  const auto* text = std::get_if<std::string_view>(&v);
  switch (it.op) {
    case Op::kInt: {
      if (text != nullptr) {
        put_stars(out, std::max(it.w, 1));
      } else if (const auto* i = std::get_if<std::int32_t>(&v)) {
        put_int(out, *i, it.w, it.d);
      } else {
        const double x = std::nearbyint(as_double(v));
        if (std::isfinite(x) && std::fabs(x) < 9.2e18) {
          put_int(out, static_cast<std::int64_t>(x), it.w, it.d);
        } else {
          put_stars(out, std::max(it.w, 1));
        }
      }
      return;
    }
    case Op::kFixed: {
      if (text != nullptr) {
        put_stars(out, std::max(it.w, 1));
        return;
      }
      const double x = as_double(v);
      if (put_infnan(out, x, it.w)) return;
      if (!put_fixed(out, std::fabs(x), std::signbit(x), it.w, it.d)) put_stars(out, it.w);
      return;
    }
    case Op::kExp: {
      if (text != nullptr) {
        put_stars(out, it.w);
        return;
      }
      const double x = as_double(v);
      if (put_infnan(out, x, it.w)) return;
      put_exp(out, std::fabs(x), std::signbit(x), it.w, it.d);
      return;
    }
    case Op::kGeneral:
      if (text != nullptr) {
        put_text(out, *text, it.w);
      } else if (const auto* i = std::get_if<std::int32_t>(&v)) {
        put_int(out, *i, it.w, -1);
      } else if (const auto* f = std::get_if<float>(&v)) {
        put_general(out, *f, it.w, it.d);
      } else {
        put_general(out, std::get<double>(v), it.w, it.d);
      }
      return;
    case Op::kText:
      if (text != nullptr) {
        put_text(out, *text, it.w);
      } else {
        std::array<char, 64> buf{};
        put_text(out, number_text(v, buf), it.w);
      }
      return;
    default:
      return;
  }
}

namespace {

// List-directed form of a real: d significant digits in fixed form in w-4 columns and 4 blanks
// when the rounded magnitude lies from 0.1 up to 10^d, else d.ddd...E+xx right-aligned in w.
template <class T>
void put_list_real(std::string& out, T x) {
  constexpr int d = std::is_same_v<T, float> ? 9 : 17;
  constexpr int w = std::is_same_v<T, float> ? 16 : 25;
  if (put_infnan(out, static_cast<double>(x), w)) return;
  const bool neg = std::signbit(x);
  const T a = std::fabs(x);
  const int k = a == 0 ? 1 : general_range(a, d);
  if (k >= 0 && put_fixed(out, static_cast<double>(a), neg, w - 4, d - k)) {
    out.append(4, ' ');
    return;
  }
  std::array<char, 48> buf{};
  const int n = std::snprintf(buf.data(), buf.size(), "%.*E", d - 1, static_cast<double>(x));
  put_right(out, std::string_view(buf.data(), static_cast<std::size_t>(std::max(n, 0))), w);
}

}  // namespace

// List-directed output: one record starting with a blank; texts as they stand with nothing
// between adjacent texts, numbers after a separating blank in fields of their own.
void write_list_record(std::string& out, std::span<const Value> values) {
  bool previous_text = false;
  for (std::size_t k = 0; k < values.size(); ++k) {
    const Value& v = values[k];
    const auto* text = std::get_if<std::string_view>(&v);
    if (k == 0 || text == nullptr || !previous_text) out += ' ';
    if (text != nullptr) {
      out.append(*text);
    } else if (const auto* i = std::get_if<std::int32_t>(&v)) {
      put_int(out, *i, 11, -1);
    } else if (const auto* f = std::get_if<float>(&v)) {
      put_list_real(out, *f);
    } else {
      put_list_real(out, std::get<double>(v));
    }
    previous_text = text != nullptr;
  }
  out += '\n';
}

}  // namespace runtime::layout_detail
