// The layout engine: layout literals parsed once into item lists, the record writer that walks
// them with values, the formatted field reader, and the free-form (list-directed) reader.
#include "runtime/layout.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

namespace runtime {

namespace {

// Bounds that keep a malformed or hostile layout from asking for unbounded work or memory.
constexpr int kMaxNumber = 4096;                // widths, digit counts, repeat and skip counts
constexpr int kMaxDepth = 64;                   // nesting of groups
constexpr std::int64_t kMaxPassCost = 1 << 20;  // characters one pass over a layout may produce
constexpr std::size_t kMaxCachedLayouts = 1024;
// Room for the longest number text: 309 integer digits of a double, the point and kMaxNumber
// decimals, or kMaxNumber significant digits and an exponent.
constexpr std::size_t kNumberBuffer = 4608;

enum class Op : std::uint8_t {
  kInt,      // Iw, Iw.m
  kFixed,    // Fw.d
  kExp,      // Ew.d
  kGeneral,  // Gw.d
  kText,     // A, Aw
  kSkip,     // nX
  kLiteral,  // 'text', "text", nH...
  kSlash,    // n/
  kDollar,   // $
  kColon,    // :
  kOpen,     // n( : start of a group
  kClose,    // )  : end of a group
};

bool is_data(Op op) { return op <= Op::kText; }

struct Item {
  Op op = Op::kLiteral;
  int rep = 1;            // repeat count of a data item or group; the count of X and /
  int w = 0;              // field width (0: A without width, I0 and F0.d: as wide as needed)
  int d = -1;             // decimals of F, E, G; minimum digits of I (-1: none given)
  std::uint32_t at = 0;   // literal: offset in the text pool; open: index of its close;
                          // close: index of its open
  std::uint32_t len = 0;  // literal: length
};

struct Layout {
  std::vector<Item> items;    // without the outer parentheses
  std::string pool;           // the text of all literals
  std::size_t reversion = 0;  // where reversion resumes: the last top-level group, or 0
  bool has_data = false;
  bool list_directed = false;  // the layout "*"
  std::string error;           // why the layout is malformed; empty when it is well formed
};

// ---------------------------------------------------------------------------------------------
// Parsing

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// Recursive-descent parser of one layout literal into Layout::items. Blanks between items are
// insignificant; inside literals and Hollerith texts every character counts.
class Parser {
 public:
  Parser(std::string_view text, Layout& out) : s_(text), out_(out) {}

  void run() {
    skip_blanks();
    if (i_ < s_.size() && s_[i_] == '*') {
      ++i_;
      skip_blanks();
      if (i_ != s_.size()) {
        fail("text after *");
        return;
      }
      out_.list_directed = true;
      return;
    }
    if (i_ >= s_.size() || s_[i_] != '(') {
      fail("the layout does not start with (");
      return;
    }
    ++i_;
    std::int64_t cost = 0;
    if (!list(1, cost)) return;
    skip_blanks();
    if (i_ != s_.size()) {
      fail("text after the closing )");
      return;
    }
    for (const Item& it : out_.items) out_.has_data = out_.has_data || is_data(it.op);
  }

 private:
  bool fail(const char* why) {
    if (out_.error.empty()) {
      out_.error = std::string(why) + " at column " + std::to_string(i_ + 1);
    }
    out_.items.clear();
    return false;
  }

  void skip_blanks() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t')) ++i_;
  }

  // An unsigned number of at most kMaxNumber; the caller has seen its first digit.
  bool number(int& v) {
    v = 0;
    while (i_ < s_.size() && is_digit(s_[i_])) {
      v = v * 10 + (s_[i_] - '0');
      if (v > kMaxNumber) return fail("number too large");
      ++i_;
    }
    return true;
  }

  bool width(int& w, int least) {
    if (i_ >= s_.size() || !is_digit(s_[i_])) return fail("missing width");
    if (!number(w)) return false;
    if (w < least) return fail("width too small");
    return true;
  }

  bool decimals(int& d, int least) {
    if (i_ >= s_.size() || s_[i_] != '.') return fail("missing .d");
    ++i_;
    if (i_ >= s_.size() || !is_digit(s_[i_])) return fail("missing digits after .");
    if (!number(d)) return false;
    if (d < least) return fail("too few digits");
    return true;
  }

  static std::int64_t times(std::int64_t a, std::int64_t b) {
    return a > kMaxPassCost || b > kMaxPassCost ? kMaxPassCost + 1 : a * b;
  }

  // Items up to and including the closing parenthesis of the group at `depth`.
  bool list(int depth, std::int64_t& cost) {
    bool need_item = false;  // after a comma
    bool first = true;
    for (;;) {
      skip_blanks();
      if (i_ >= s_.size()) return fail("missing )");
      const char c = s_[i_];
      if (c == ')') {
        if (need_item) return fail("empty item");
        ++i_;
        return true;
      }
      if (c == ',') {
        if (need_item || first) return fail("empty item");
        need_item = true;
        ++i_;
        continue;
      }
      std::int64_t item_cost = 0;
      if (!item(depth, item_cost)) return false;
      cost += item_cost;
      if (cost > kMaxPassCost) return fail("layout too large");
      need_item = false;
      first = false;
    }
  }

  void push(Op op, int rep, int w = 0, int d = -1) {
    Item it;
    it.op = op;
    it.rep = rep;
    it.w = w;
    it.d = d;
    out_.items.push_back(it);
  }

  bool item(int depth, std::int64_t& cost) {
    int count = 0;
    const bool has_count = is_digit(s_[i_]);
    if (has_count) {
      if (!number(count)) return false;
      if (count == 0) return fail("zero count");
      skip_blanks();
      if (i_ >= s_.size()) return fail("missing )");
    }
    const int rep = has_count ? count : 1;
    const char c = upper(s_[i_]);
    int w = 0;
    int d = -1;
    switch (c) {
      case '(': {
        if (depth >= kMaxDepth) return fail("groups nested too deeply");
        ++i_;
        const std::size_t open = out_.items.size();
        push(Op::kOpen, rep);
        if (depth == 1) out_.reversion = open;
        std::int64_t inner = 0;
        if (!list(depth + 1, inner)) return false;
        const std::size_t close = out_.items.size();
        push(Op::kClose, rep);
        out_.items[open].at = static_cast<std::uint32_t>(close);
        out_.items[close].at = static_cast<std::uint32_t>(open);
        // Each pass costs a step even when the group writes nothing.
        cost = times(rep, inner + 1);
        return true;
      }
      case 'I':
        ++i_;
        if (!width(w, 0)) return false;
        if (i_ < s_.size() && s_[i_] == '.' && !decimals(d, 0)) return false;
        push(Op::kInt, rep, w, d);
        cost = times(rep, std::max({w, d, 12}));
        return true;
      case 'F':
        ++i_;
        if (!width(w, 0) || !decimals(d, 0)) return false;
        push(Op::kFixed, rep, w, d);
        cost = times(rep, w > 0 ? w : 312 + d);
        return true;
      case 'E':
      case 'G':
        ++i_;
        if (!width(w, 1) || !decimals(d, 1)) return false;
        if (i_ < s_.size() && upper(s_[i_]) == 'E') return fail("exponent width not supported");
        push(c == 'E' ? Op::kExp : Op::kGeneral, rep, w, d);
        cost = times(rep, w);
        return true;
      case 'A':
        ++i_;
        if (i_ < s_.size() && is_digit(s_[i_]) && !width(w, 1)) return false;
        push(Op::kText, rep, w);
        cost = times(rep, std::max(w, 1));
        return true;
      case 'X':
        ++i_;
        push(Op::kSkip, rep);
        cost = rep;
        return true;
      case '/':
        ++i_;
        push(Op::kSlash, rep);
        cost = rep;
        return true;
      case 'H': {
        if (!has_count) return fail("H without a count");
        ++i_;
        if (s_.size() - i_ < static_cast<std::size_t>(count))
          return fail("H text runs past the end");
        add_literal(s_.substr(i_, static_cast<std::size_t>(count)));
        i_ += static_cast<std::size_t>(count);
        cost = count;
        return true;
      }
      case '\'':
      case '"': {
        if (has_count) return fail("count before a literal");
        const char quote = s_[i_++];
        std::string text;
        for (;;) {
          if (i_ >= s_.size()) return fail("unterminated literal");
          const char ch = s_[i_++];
          if (ch == quote) {
            if (i_ < s_.size() && s_[i_] == quote) {
              text += quote;
              ++i_;
              continue;
            }
            break;
          }
          text += ch;
        }
        add_literal(text);
        cost = static_cast<std::int64_t>(text.size()) + 1;
        return true;
      }
      case '$':
      case ':':
        if (has_count) return fail("count before $ or :");
        ++i_;
        push(c == '$' ? Op::kDollar : Op::kColon, 1);
        cost = 1;
        return true;
      default:
        return fail("unknown item");
    }
  }

  void add_literal(std::string_view text) {
    Item it;
    it.op = Op::kLiteral;
    it.at = static_cast<std::uint32_t>(out_.pool.size());
    it.len = static_cast<std::uint32_t>(text.size());
    out_.pool.append(text);
    out_.items.push_back(it);
  }

  std::string_view s_;
  Layout& out_;
  std::size_t i_ = 0;
};

struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
struct KeyEqual {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const { return a == b; }
};

using LayoutCache = std::unordered_map<std::string, Layout, KeyHash, KeyEqual>;

LayoutCache& cache() {
  static LayoutCache layouts;
  return layouts;
}

// The parsed form of a layout literal, parsed on first use. The reference stays valid until the
// next call (the cache starts afresh when full; map nodes never move otherwise).
const Layout& parsed(std::string_view text) {
  LayoutCache& c = cache();
  const auto it = c.find(text);
  if (it != c.end()) return it->second;
  if (c.size() >= kMaxCachedLayouts) c.clear();
  Layout layout;
  Parser(text, layout).run();
  return c.emplace(std::string(text), std::move(layout)).first->second;
}

// ---------------------------------------------------------------------------------------------
// Number editing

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

template <class T>
T text_to(const char* text) {
  if constexpr (std::is_same_v<T, float>) {
    return std::strtof(text, nullptr);
  } else {
    return std::strtod(text, nullptr);
  }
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

// One value edited by one data item.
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

// ---------------------------------------------------------------------------------------------
// Writing

// One write statement: walks the layout with the values and appends the records to `out`.
// The repeat groups open during a walk of a layout: where each starts and how many passes it
// has left. Shared by the writer and the formatted reader.
class Groups {
 public:
  void open(std::size_t pc, int rep) { stack_[top_++] = Frame{pc, rep}; }
  // At the ')' at pc: the item to go on with, back at the start of the group or past its end.
  std::size_t close(std::size_t pc) {
    if (--stack_[top_ - 1].left > 0) return stack_[top_ - 1].open + 1;
    --top_;
    return pc + 1;
  }
  void clear() { top_ = 0; }

 private:
  struct Frame {
    std::size_t open;
    int left;
  };
  std::array<Frame, kMaxDepth + 1> stack_{};
  std::size_t top_ = 0;
};

class Writer {
 public:
  Writer(std::span<const Value> values, std::string& out) : values_(values), out_(out) {}

  void run(const Layout& layout) {
    if (!layout.error.empty()) return;
    if (layout.list_directed) {
      write_list_record(out_, values_);
      return;
    }
    walk(layout);
    // A '$' reached anywhere leaves the last line open; the next write continues it.
    if (!dollar_) out_ += '\n';
  }

 private:
  // Blanks of pending X items appear only when something is written after them.
  void flush_skip() {
    out_.append(pending_, ' ');
    pending_ = 0;
  }

  void end_record() {
    out_ += '\n';
    pending_ = 0;
  }

  // Stops at the first data item (or ':') met with no value left, or at the end of the layout
  // when every value is written.
  void walk(const Layout& layout) {
    const std::vector<Item>& items = layout.items;
    Groups groups;
    std::size_t pc = 0;
    bool consumed = false;  // a value was written since the start or the last reversion
    for (;;) {
      if (pc == items.size()) {
        if (next_ == values_.size() || !consumed) return;
        // Reversion: a new record (unless a '$' keeps the line open), then the last top-level
        // group with its repeat count and everything after it.
        if (dollar_) {
          pending_ = 0;
        } else {
          end_record();
        }
        pc = layout.reversion;
        groups.clear();
        consumed = false;
        continue;
      }
      const Item& it = items[pc];
      switch (it.op) {
        case Op::kOpen:
          groups.open(pc, it.rep);
          ++pc;
          break;
        case Op::kClose:
          pc = groups.close(pc);
          break;
        case Op::kSkip:
          pending_ += static_cast<std::size_t>(it.rep);
          ++pc;
          break;
        case Op::kLiteral:
          flush_skip();
          out_.append(layout.pool, it.at, it.len);
          ++pc;
          break;
        case Op::kSlash:
          for (int r = 0; r < it.rep; ++r) end_record();
          ++pc;
          break;
        case Op::kDollar:
          dollar_ = true;
          ++pc;
          break;
        case Op::kColon:
          if (next_ == values_.size()) return;
          ++pc;
          break;
        default:
          for (int r = 0; r < it.rep; ++r) {
            if (next_ == values_.size()) return;
            flush_skip();
            put_value(out_, it, values_[next_++]);
            consumed = true;
          }
          ++pc;
          break;
      }
    }
  }

  std::span<const Value> values_;
  std::string& out_;
  std::size_t next_ = 0;     // the next value to write
  std::size_t pending_ = 0;  // blanks of X items not yet written
  bool dollar_ = false;
};

std::string& scratch() {
  static std::string buffer;
  return buffer;
}

// ---------------------------------------------------------------------------------------------
// Number reading

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t k = 0; k < a.size(); ++k) {
    if (upper(a[k]) != b[k]) return false;
  }
  return true;
}

// An integer: optional sign and digits, within 32 bits. `lenient` (formatted fields, blanks
// already removed): an empty field is 0.
bool parse_int(std::string_view s, bool lenient, std::int32_t& out) {
  if (s.empty()) {
    if (!lenient) return false;
    out = 0;
    return true;
  }
  std::size_t i = 0;
  const bool neg = s[0] == '-';
  if (s[0] == '+' || s[0] == '-') ++i;
  if (i == s.size()) return false;
  std::int64_t v = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    v = v * 10 + (s[i] - '0');
    if (v > std::int64_t{1} << 31) return false;
  }
  if (neg) v = -v;
  if (v > std::numeric_limits<std::int32_t>::max()) return false;
  out = static_cast<std::int32_t>(v);
  return true;
}

// A real number: optional sign, digits with an optional point, and an optional exponent
// (E, D or Q with an optional sign, or a bare sign, then digits); or Inf, Infinity, NaN.
// Correctly rounded to T; overflow gives an infinity, underflow 0 or a denormal.
// `lenient` (formatted fields, blanks already removed) also takes what the compiler's field
// reader takes: an empty field or a lone sign is 0, and the mantissa may have no digits
// (".", "E5" and "--1" read as zero).
template <class T>
bool parse_real(std::string_view s, bool lenient, T& out) {
  std::size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    neg = s[i] == '-';
    ++i;
  }
  if (i == s.size()) {
    if (!lenient) return false;
    out = 0;
    return true;
  }
  const std::string_view rest = s.substr(i);
  if (iequals(rest, "INF") || iequals(rest, "INFINITY")) {
    out = neg ? -std::numeric_limits<T>::infinity() : std::numeric_limits<T>::infinity();
    return true;
  }
  if (iequals(rest, "NAN")) {
    out = std::numeric_limits<T>::quiet_NaN();
    return true;
  }
  const std::size_t int_begin = i;
  while (i < s.size() && is_digit(s[i])) ++i;
  const std::size_t int_end = i;
  std::size_t frac_begin = i;
  std::size_t frac_end = i;
  if (i < s.size() && s[i] == '.') {
    frac_begin = ++i;
    while (i < s.size() && is_digit(s[i])) ++i;
    frac_end = i;
  }
  if (int_end == int_begin && frac_end == frac_begin && !lenient) return false;
  char exp_sign = '+';
  std::size_t exp_begin = i;
  std::size_t exp_end = i;
  if (i < s.size()) {
    const char c = upper(s[i]);
    if (c == 'E' || c == 'D' || c == 'Q') {
      ++i;
      if (i < s.size() && (s[i] == '+' || s[i] == '-')) exp_sign = s[i++];
    } else if (c == '+' || c == '-') {
      exp_sign = c;
      ++i;
    } else {
      return false;
    }
    exp_begin = i;
    while (i < s.size() && is_digit(s[i])) ++i;
    exp_end = i;
    if (exp_end == exp_begin) return false;
  }
  if (i != s.size()) return false;
  std::string text;
  text.reserve(s.size() + 4);
  if (neg) text += '-';
  if (int_end > int_begin) {
    text.append(s.substr(int_begin, int_end - int_begin));
  } else {
    text += '0';
  }
  if (frac_end > frac_begin) {
    text += '.';
    text.append(s.substr(frac_begin, frac_end - frac_begin));
  }
  if (exp_end > exp_begin) {
    text += 'e';
    text += exp_sign;
    text.append(s.substr(exp_begin, exp_end - exp_begin));
  }
  out = text_to<T>(text.c_str());
  return true;
}

// ---------------------------------------------------------------------------------------------
// Reading

// Where a read takes its lines from: a channel, or a text taken as one record. next() gives
// kOk with a line, kEof at the end of the input, kError when the channel could not read one.
class LineSource {
 public:
  explicit LineSource(Channel& in) : channel_(&in) {}
  explicit LineSource(std::string_view text) : text_(text) {}

  ReadStatus next(std::string& line) {
    if (channel_ != nullptr) {
      switch (channel_->read_line(line)) {
        case LineStatus::kOk:
          return ReadStatus::kOk;
        case LineStatus::kEnd:
          return ReadStatus::kEof;
        case LineStatus::kError:
          return ReadStatus::kError;
      }
    }
    if (text_used_) return ReadStatus::kEof;
    text_used_ = true;
    line.assign(text_);
    return ReadStatus::kOk;
  }

 private:
  Channel* channel_ = nullptr;
  std::string_view text_;
  bool text_used_ = false;
};

// Reads w columns from `pos` of `line` (blanks past its end) into dst: with w at least the
// target's length the rightmost characters of the field, else the field and blanks.
void read_text_field(const std::string& line,
                     std::size_t& pos,
                     std::size_t w,
                     std::span<char> dst) {
  auto at = [&](std::size_t k) { return pos + k < line.size() ? line[pos + k] : ' '; };
  if (w >= dst.size()) {
    const std::size_t skip = w - dst.size();
    for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = at(skip + k);
  } else {
    for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = k < w ? at(k) : ' ';
  }
  pos += w;
}

// The w columns of a numeric field from `pos`, ended early by a comma, without their blanks.
std::string numeric_field(const std::string& line, std::size_t& pos, std::size_t w) {
  const std::size_t begin = std::min(pos, line.size());
  const std::size_t end = std::min(pos + w, line.size());
  std::string_view field(line.data() + begin, end - begin);
  const std::size_t comma = field.find(',');
  if (comma != std::string_view::npos) {
    field = field.substr(0, comma);
    pos = begin + comma + 1;
  } else {
    pos += w;
  }
  std::string squeezed;
  for (const char c : field) {
    if (c != ' ') squeezed += c;
  }
  return squeezed;
}

// One formatted read statement.
ReadStatus read_formatted(const Layout& layout, LineSource& src, std::span<const Target> targets);

// One free-form read statement; `consumed` counts the targets reached (assigned or null).
ReadStatus read_free(LineSource& src, std::span<const Target> targets, std::size_t& consumed);

ReadStatus read_formatted(const Layout& layout, LineSource& src, std::span<const Target> targets) {
  if (!layout.error.empty()) return ReadStatus::kError;
  if (layout.list_directed) {
    std::size_t consumed = 0;
    return read_free(src, targets, consumed);
  }
  std::string line;
  if (const ReadStatus rs = src.next(line); rs != ReadStatus::kOk) return rs;
  const std::vector<Item>& items = layout.items;
  Groups groups;
  std::size_t pc = 0;
  std::size_t pos = 0;     // column in the line
  std::size_t next = 0;    // the next target
  std::size_t offset = 0;  // characters of a text target filled by rAw elements so far
  bool consumed = false;   // a target was read since the start or the last reversion
  for (;;) {
    if (pc == items.size()) {
      if (next == targets.size()) return ReadStatus::kOk;
      if (!consumed) return ReadStatus::kError;  // no data item left for the remaining targets
      if (const ReadStatus rs = src.next(line); rs != ReadStatus::kOk) return rs;
      pos = 0;
      pc = layout.reversion;
      groups.clear();
      consumed = false;
      continue;
    }
    const Item& it = items[pc];
    switch (it.op) {
      case Op::kOpen:
        groups.open(pc, it.rep);
        ++pc;
        continue;
      case Op::kClose:
        pc = groups.close(pc);
        continue;
      case Op::kSkip:
        pos += static_cast<std::size_t>(it.rep);
        ++pc;
        continue;
      case Op::kLiteral:
        pos += it.len;
        ++pc;
        continue;
      case Op::kSlash:
        for (int r = 0; r < it.rep; ++r) {
          if (const ReadStatus rs = src.next(line); rs != ReadStatus::kOk) return rs;
        }
        pos = 0;
        ++pc;
        continue;
      case Op::kDollar:
        ++pc;
        continue;
      case Op::kColon:
        if (next == targets.size()) return ReadStatus::kOk;
        ++pc;
        continue;
      default:
        break;
    }
    for (int r = 0; r < it.rep; ++r) {
      if (next == targets.size()) return ReadStatus::kOk;
      const Target& t = targets[next];
      consumed = true;
      if (const auto* text = std::get_if<std::span<char>>(&t)) {
        const std::span<char> dst = *text;
        const std::size_t w = static_cast<std::size_t>(it.w);
        const bool elements =
            offset > 0 || (it.op == Op::kText && it.rep > 1 && w > 0 && w < dst.size());
        if (elements) {
          const std::size_t piece = std::min(w > 0 ? w : dst.size(), dst.size() - offset);
          read_text_field(line, pos, w > 0 ? w : piece, dst.subspan(offset, piece));
          offset += piece;
          if (offset < dst.size()) continue;
          offset = 0;
        } else {
          read_text_field(line, pos, w > 0 ? w : dst.size(), dst);
        }
        ++next;
        continue;
      }
      // A numeric target: A items and fields without a width cannot be read into it.
      if (it.op == Op::kText || it.w == 0) return ReadStatus::kError;
      const std::string field = numeric_field(line, pos, static_cast<std::size_t>(it.w));
      bool ok = false;
      if (auto* const* i = std::get_if<std::int32_t*>(&t)) {
        ok = parse_int(field, true, **i);
      } else if (auto* const* f = std::get_if<float*>(&t)) {
        ok = parse_real(field, true, **f);
      } else {
        ok = parse_real(field, true, *std::get<double*>(t));
      }
      if (!ok) return ReadStatus::kError;
      ++next;
    }
    ++pc;
  }
}

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

bool ends_value(char c) { return is_blank(c) || c == ',' || c == ';' || c == '/'; }

// One free-form value into one target; kError when it is malformed for the target.
ReadStatus assign_value(const Target& t, std::string_view v) {
  if (const auto* text = std::get_if<std::span<char>>(&t)) {
    if (v.size() >= 2 && (v.front() == '\'' || v.front() == '"') && v.back() == v.front()) {
      v = v.substr(1, v.size() - 2);
    }
    const std::span<char> dst = *text;
    for (std::size_t k = 0; k < dst.size(); ++k) dst[k] = k < v.size() ? v[k] : ' ';
    return ReadStatus::kOk;
  }
  if (auto* const* i = std::get_if<std::int32_t*>(&t)) {
    std::int32_t value = 0;
    if (!parse_int(v, false, value)) return ReadStatus::kError;
    **i = value;
    return ReadStatus::kOk;
  }
  // As the compiler does, a lone point sets a real to zero before it is refused.
  if (auto* const* f = std::get_if<float*>(&t)) {
    float value = 0;
    if (v == ".") **f = 0;
    if (!parse_real(v, false, value)) return ReadStatus::kError;
    **f = value;
    return ReadStatus::kOk;
  }
  double* p = std::get<double*>(t);
  double value = 0;
  if (v == ".") *p = 0;
  if (!parse_real(v, false, value)) return ReadStatus::kError;
  *p = value;
  return ReadStatus::kOk;
}

// The end of a quoted text value starting at `pos` (past its closing quote; a doubled quote
// stands for one), and the value with its quotes, doubled quotes undone.
std::size_t quoted_end(const std::string& line, std::size_t pos, std::string& value) {
  const char quote = line[pos];
  value.assign(1, quote);
  std::size_t k = pos + 1;
  while (k < line.size()) {
    if (line[k] == quote) {
      if (k + 1 < line.size() && line[k + 1] == quote) {
        value += quote;
        k += 2;
        continue;
      }
      ++k;
      break;
    }
    value += line[k++];
  }
  value += quote;
  return k;
}

ReadStatus read_free(LineSource& src, std::span<const Target> targets, std::size_t& consumed) {
  consumed = 0;
  std::string line;
  if (const ReadStatus rs = src.next(line); rs != ReadStatus::kOk) return rs;
  std::size_t pos = 0;
  std::size_t next = 0;
  // A comma right at the start of the read, or after another comma, is a null value.
  bool after_comma = true;
  std::string quoted;
  while (next < targets.size()) {
    while (pos < line.size() && is_blank(line[pos])) ++pos;
    if (pos >= line.size()) {
      if (const ReadStatus rs = src.next(line); rs != ReadStatus::kOk) {
        consumed = next;
        return rs;
      }
      pos = 0;
      continue;
    }
    const char c = line[pos];
    if (c == ',' || c == ';') {
      if (after_comma) ++next;
      after_comma = true;
      ++pos;
      continue;
    }
    if (c == '/') break;
    after_comma = false;
    std::string_view token;
    if ((c == '\'' || c == '"') && std::holds_alternative<std::span<char>>(targets[next])) {
      pos = quoted_end(line, pos, quoted);
      token = quoted;
    } else {
      const std::size_t begin = pos;
      while (pos < line.size() && !ends_value(line[pos])) ++pos;
      token = std::string_view(line).substr(begin, pos - begin);
    }
    // r*v repeats v r times; r* alone is r null values.
    std::size_t count = 1;
    const std::size_t star = token.find('*');
    if (star != std::string_view::npos && star > 0 &&
        std::all_of(token.begin(), token.begin() + static_cast<std::ptrdiff_t>(star), is_digit)) {
      count = 0;
      for (std::size_t k = 0; k < star; ++k) {
        count = std::min<std::size_t>(count * 10 + static_cast<std::size_t>(token[k] - '0'),
                                      std::size_t{1} << 40);
      }
      if (count == 0) {
        consumed = next;
        return ReadStatus::kError;
      }
      token.remove_prefix(star + 1);
      if (token.empty()) {
        next += std::min(count, targets.size() - next);
        continue;
      }
    }
    for (std::size_t k = 0; k < count && next < targets.size(); ++k) {
      if (assign_value(targets[next], token) != ReadStatus::kOk) {
        consumed = next;
        return ReadStatus::kError;
      }
      ++next;
    }
  }
  consumed = next;
  return ReadStatus::kOk;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public entries

void write_layout(Channel& out, std::string_view layout, std::span<const Value> values) {
  std::string& bytes = scratch();
  bytes.clear();
  Writer(values, bytes).run(parsed(layout));
  if (!bytes.empty()) out.put(bytes);
}

void write_layout(int unit_number, std::string_view layout, std::span<const Value> values) {
  write_layout(unit(unit_number), layout, values);
}

std::string format_layout(std::string_view layout, std::span<const Value> values) {
  std::string bytes;
  Writer(values, bytes).run(parsed(layout));
  return bytes;
}

std::string format_text(std::string_view layout,
                        std::span<const Value> values,
                        std::size_t length) {
  std::string& bytes = scratch();
  bytes.clear();
  Writer(values, bytes).run(parsed(layout));
  const std::size_t end = std::min(bytes.find('\n'), bytes.size());
  std::string record(bytes, 0, std::min(end, length));
  record.resize(length, ' ');
  return record;
}

std::string layout_error(std::string_view layout) { return parsed(layout).error; }

std::size_t layout_cache_size() { return cache().size(); }

void clear_layout_cache() { cache().clear(); }

ReadStatus read_layout(Channel& in, std::string_view layout, std::span<const Target> targets) {
  LineSource src(in);
  return read_formatted(parsed(layout), src, targets);
}

ReadStatus read_layout_text(std::string_view text,
                            std::string_view layout,
                            std::span<const Target> targets) {
  LineSource src(text);
  return read_formatted(parsed(layout), src, targets);
}

ReadStatus read_list(Channel& in, std::span<const Target> targets) {
  std::size_t consumed = 0;
  return read_list(in, targets, consumed);
}

ReadStatus read_list(Channel& in, std::span<const Target> targets, std::size_t& consumed) {
  LineSource src(in);
  return read_free(src, targets, consumed);
}

ReadStatus read_list_text(std::string_view text, std::span<const Target> targets) {
  LineSource src(text);
  std::size_t consumed = 0;
  return read_free(src, targets, consumed);
}

}  // namespace runtime
