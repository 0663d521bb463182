// Layout literals parsed once into item lists, and the cache of parsed layouts.
#include <string>
#include <unordered_map>
#include <utility>

#include "runtime/layout_internal.h"

namespace runtime {

namespace layout_detail {

namespace {

// Recursive-descent parser of one layout literal into Layout::items. Blanks between items are
// insignificant; inside literals and Hollerith texts every character counts.
class Parser {
 public:
  Parser(std::string_view text, Layout& out) : s_(text), out_(out) {}

  // On failure error is set and items is empty; the list-directed form also returns with no items,
  // so read_formatted tests both before walking the layout.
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
  // Keeps the first message and returns false so that callers can fail and return in one step. The
  // column is one-based: "(I5" stops at i_ = 3 and reports column 4.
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
      // Tested after each digit, so a long digit string is refused before v runs far past the
      // limit, with i_ still on the offending digit for the message.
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

  // A factor above the limit yields limit + 1 without multiplying, which bounds the product by the
  // square of the limit; list() refuses whatever exceeds the limit.
  static std::int64_t times(std::int64_t a, std::int64_t b) {
    return a > kMaxPassCost || b > kMaxPassCost ? kMaxPassCost + 1 : a * b;
  }

  // Items up to and including the closing parenthesis of the group at `depth`.
  bool list(int depth, std::int64_t& cost) {
    // Commas are optional, but each needs an item on both sides: (I5F6.1) and () pass, while
    // (,I5), (I5,,I3) and (I5,) fail.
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
    // Kept apart from rep because H requires a count while literals, $ and : refuse one, even a
    // count of 1.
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
        // Groups further in have a larger depth, so the last top-level group wins:
        // (I5,2(F6.1),3(I2)) ends with reversion 4, the index of the second kOpen.
        if (depth == 1) out_.reversion = open;
        // For 3(I5) inner becomes 12 and the group costs 3 * (12 + 1) = 39.
        std::int64_t inner = 0;
        if (!list(depth + 1, inner)) return false;
        const std::size_t close = out_.items.size();
        push(Op::kClose, rep);
        // Each end stores the index of the other, which stays valid while items grows.
        out_.items[open].at = static_cast<std::uint32_t>(close);
        out_.items[close].at = static_cast<std::uint32_t>(open);
        // Each pass costs a step even when the group writes nothing.
        cost = times(rep, inner + 1);
        return true;
      }
      case 'I':
        ++i_;
        if (!width(w, 0)) return false;
        // Without .m, d stays -1, which put_int takes as at least one digit; I5.0 stores 0 and so
        // prints a zero value as blanks.
        if (i_ < s_.size() && s_[i_] == '.' && !decimals(d, 0)) return false;
        push(Op::kInt, rep, w, d);
        cost = times(rep, std::max({w, d, 12}));
        return true;
      case 'F':
        ++i_;
        if (!width(w, 0) || !decimals(d, 0)) return false;
        push(Op::kFixed, rep, w, d);
        // F0.d has no width to charge, so it is charged for the largest double: 309 integer
        // digits, a sign, the point and d decimals fit in 312 + d.
        cost = times(rep, w > 0 ? w : 312 + d);
        return true;
      case 'E':
      case 'G':
        ++i_;
        // At least one digit is required because put_exp passes d - 1 to snprintf as the
        // precision.
        if (!width(w, 1) || !decimals(d, 1)) return false;
        // Since commas are optional, E12.4E3 would otherwise go on as a new item E3. Adjacent E
        // items therefore need a comma or a blank between them.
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
        // Exactly count characters are taken, commas and parentheses included: 3Ha,b gives the
        // text a,b.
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
            // A doubled quote stands for one, so 'it''s' gives it's; the other kind of quote is
            // ordinary text.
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
        // A count with no item after it also ends here: in (3) the closing parenthesis is read as
        // the item letter.
        return fail("unknown item");
    }
  }

  // Stores an offset and length into pool, not a view, so the item survives growth of pool and the
  // move of the Layout into the cache. For groups the same field at holds the partner's index.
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

// Transparent hash and equality let find() take a string_view without building a std::string for
// each lookup.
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

}  // namespace

// Failed layouts are cached too, with their error. The reference stays valid while other layouts
// are added, but not past a clear, which happens here on a miss with a full cache or through
// clear_cached_layouts().
const Layout& parsed(std::string_view text) {
  LayoutCache& c = cache();
  const auto it = c.find(text);
  if (it != c.end()) return it->second;
  if (c.size() >= kMaxCachedLayouts) c.clear();
  Layout layout;
  Parser(text, layout).run();
  return c.emplace(std::string(text), std::move(layout)).first->second;
}

std::size_t cached_layouts() { return cache().size(); }

void clear_cached_layouts() { cache().clear(); }

}  // namespace layout_detail

// Parses and caches the layout if it is new, and returns a copy of the message, empty when the
// layout parsed.
std::string layout_error(std::string_view layout) { return layout_detail::parsed(layout).error; }

std::size_t layout_cache_size() { return layout_detail::cached_layouts(); }

void clear_layout_cache() { layout_detail::clear_cached_layouts(); }

}  // namespace runtime
