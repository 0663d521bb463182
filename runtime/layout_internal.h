// The layout engine's own declarations, shared by its sources: the parsed form of a layout
// literal (layout_parse.cpp), the walk over it that the writer (layout_write.cpp) and the
// formatted reader (layout_read.cpp) share, the editing of numbers into fields
// (layout_numbers.cpp) and the reading of numbers from them (layout_read.cpp). Internal to the
// runtime: only the layout sources include it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "runtime/layout.h"

namespace runtime::layout_detail {

// Bounds that keep a malformed or hostile layout from asking for unbounded work or memory.
inline constexpr int kMaxNumber = 4096;  // widths, digit counts, repeat and skip counts
inline constexpr int kMaxDepth = 64;     // nesting of groups
inline constexpr std::int64_t kMaxPassCost =
    1 << 20;  // characters one pass over a layout may produce
inline constexpr std::size_t kMaxCachedLayouts = 1024;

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

inline bool is_data(Op op) { return op <= Op::kText; }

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

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

inline char upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

// ---------------------------------------------------------------------------------------------
// Parsing (layout_parse.cpp)

// The parsed form of a layout literal, parsed on first use and kept in a cache. The reference
// stays valid until the next call (the cache starts afresh when full; its entries never move
// otherwise).
const Layout& parsed(std::string_view text);

// The layouts in the cache, and emptying it.
std::size_t cached_layouts();
void clear_cached_layouts();

// ---------------------------------------------------------------------------------------------
// The walk over a layout

// The repeat groups open during a walk of a layout (walk_layout): where each starts and how many
// passes it has left.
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

// What a visitor of walk_layout tells the walk.
enum class Walk { kGoOn, kStop };

// Walks the items of a well-formed layout from the first: repeat groups are opened, passed
// again and closed here, and every other item goes to visitor.item(it) in the order of the
// walk. At the end of the items visitor.at_end() decides: kStop ends the walk, kGoOn reverts
// to the last top-level group (layout.reversion) with its repeat count, as a write or read
// statement with values left does. An item's kStop ends the walk at once.
template <class Visitor>
void walk_layout(const Layout& layout, Visitor& visitor) {
  const std::vector<Item>& items = layout.items;
  Groups groups;
  std::size_t pc = 0;
  for (;;) {
    if (pc == items.size()) {
      if (visitor.at_end() == Walk::kStop) return;
      pc = layout.reversion;
      groups.clear();
      continue;
    }
    const Item& it = items[pc];
    if (it.op == Op::kOpen) {
      groups.open(pc, it.rep);
      ++pc;
    } else if (it.op == Op::kClose) {
      pc = groups.close(pc);
    } else {
      if (visitor.item(it) == Walk::kStop) return;
      ++pc;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Number editing (layout_numbers.cpp)

// Room for the longest number text: 309 integer digits of a double, the point and kMaxNumber
// decimals, or kMaxNumber significant digits and an exponent.
inline constexpr std::size_t kNumberBuffer = 4608;

// One value edited by one data item, appended to out.
void put_value(std::string& out, const Item& it, const Value& v);

// List-directed output: one record starting with a blank; texts as they stand with nothing
// between adjacent texts, numbers after a separating blank in fields of their own.
void write_list_record(std::string& out, std::span<const Value> values);

// Decimal text to the nearest T, rounded once.
template <class T>
T text_to(const char* text) {
  if constexpr (std::is_same_v<T, float>) {
    return std::strtof(text, nullptr);
  } else {
    return std::strtod(text, nullptr);
  }
}

}  // namespace runtime::layout_detail
