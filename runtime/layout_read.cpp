// The formatted field reader and the free-form (list-directed) reader, and the reading of
// numbers that both use.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <variant>

#include "runtime/layout_internal.h"

namespace runtime {

namespace {

using namespace layout_detail;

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

// The formatted reader as the visitor of walk_layout: one line at a time from the source, a
// field per data item into the next target.
class FormattedReader {
 public:
  FormattedReader(const Layout& layout, LineSource& src, std::span<const Target> targets)
      : layout_(layout), src_(src), targets_(targets) {}

  ReadStatus run() {
    if (const ReadStatus rs = src_.next(line_); rs != ReadStatus::kOk) return rs;
    walk_layout(layout_, *this);
    return status_;
  }

  // At the end of the layout with targets left: the next line, from the last top-level group.
  Walk at_end() {
    if (next_ == targets_.size()) return stop(ReadStatus::kOk);
    // No data item left for the remaining targets.
    if (!consumed_) return stop(ReadStatus::kError);
    if (const ReadStatus rs = src_.next(line_); rs != ReadStatus::kOk) return stop(rs);
    pos_ = 0;
    consumed_ = false;
    return Walk::kGoOn;
  }

  Walk item(const Item& it) {
    switch (it.op) {
      case Op::kSkip:
        pos_ += static_cast<std::size_t>(it.rep);
        return Walk::kGoOn;
      case Op::kLiteral:
        pos_ += it.len;
        return Walk::kGoOn;
      case Op::kSlash:
        for (int r = 0; r < it.rep; ++r) {
          if (const ReadStatus rs = src_.next(line_); rs != ReadStatus::kOk) return stop(rs);
        }
        pos_ = 0;
        return Walk::kGoOn;
      case Op::kDollar:
        return Walk::kGoOn;
      case Op::kColon:
        return next_ == targets_.size() ? stop(ReadStatus::kOk) : Walk::kGoOn;
      default:
        return data_item(it);
    }
  }

 private:
  Walk stop(ReadStatus rs) {
    status_ = rs;
    return Walk::kStop;
  }

  // The rep fields of a data item, each into the next target (or a piece of a text target).
  Walk data_item(const Item& it) {
    for (int r = 0; r < it.rep; ++r) {
      if (next_ == targets_.size()) return stop(ReadStatus::kOk);
      const Target& t = targets_[next_];
      consumed_ = true;
      if (const auto* text = std::get_if<std::span<char>>(&t)) {
        const std::span<char> dst = *text;
        const std::size_t w = static_cast<std::size_t>(it.w);
        const bool elements =
            offset_ > 0 || (it.op == Op::kText && it.rep > 1 && w > 0 && w < dst.size());
        if (elements) {
          const std::size_t piece = std::min(w > 0 ? w : dst.size(), dst.size() - offset_);
          read_text_field(line_, pos_, w > 0 ? w : piece, dst.subspan(offset_, piece));
          offset_ += piece;
          if (offset_ < dst.size()) continue;
          offset_ = 0;
        } else {
          read_text_field(line_, pos_, w > 0 ? w : dst.size(), dst);
        }
        ++next_;
        continue;
      }
      // A numeric target: A items and fields without a width cannot be read into it.
      if (it.op == Op::kText || it.w == 0) return stop(ReadStatus::kError);
      const std::string field = numeric_field(line_, pos_, static_cast<std::size_t>(it.w));
      bool ok = false;
      if (auto* const* i = std::get_if<std::int32_t*>(&t)) {
        ok = parse_int(field, true, **i);
      } else if (auto* const* f = std::get_if<float*>(&t)) {
        ok = parse_real(field, true, **f);
      } else {
        ok = parse_real(field, true, *std::get<double*>(t));
      }
      if (!ok) return stop(ReadStatus::kError);
      ++next_;
    }
    return Walk::kGoOn;
  }

  const Layout& layout_;
  LineSource& src_;
  std::span<const Target> targets_;
  std::string line_;                     // the line being read
  std::size_t pos_ = 0;                  // column in the line
  std::size_t next_ = 0;                 // the next target
  std::size_t offset_ = 0;               // characters of a text target filled by rAw so far
  bool consumed_ = false;                // a target was read since the start or the last reversion
  ReadStatus status_ = ReadStatus::kOk;  // how the walk ended
};

ReadStatus read_formatted(const Layout& layout, LineSource& src, std::span<const Target> targets) {
  if (!layout.error.empty()) return ReadStatus::kError;
  if (layout.list_directed) {
    std::size_t consumed = 0;
    return read_free(src, targets, consumed);
  }
  return FormattedReader(layout, src, targets).run();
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
