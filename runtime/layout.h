// The layout engine: writes records from layout literals such as "(1X,2G12.4,' FITTING LIMITS')"
// and reads formatted fields and free-form (list-directed) input.
//
// Every formatted line the programs write goes through write_layout with the literal as it
// stands. A literal is parsed once into a list of items and cached; the walker handles repeat
// groups, reversion to the last top-level group, '/', '$' (the line stays open and the next write
// on the channel continues it) and fields too narrow for their value (asterisks).
//
// Items: Iw, Iw.m, Fw.d, Ew.d, Gw.d (d >= 1 for E and G), A, Aw, nX (X alone is 1X), 'text' and
// "text" (a doubled quote stands for one), nH followed by n characters, n/ (/ alone is one), $,
// : (ends the write when the values have run out) and n(...) groups, nested. I0 and F0.d write
// as many columns as the number needs. Blanks between items are ignored and commas between items
// may be left out ("(I3//I3)"); an empty item (",,", "(,I3)", "(I3,)") is an error. The layout
// "*" is list-directed output: the record starts with one blank, texts are written as they stand
// with nothing between adjacent texts, numbers after a blank in fields of their own.
//
// A malformed layout (unknown item, missing width or parenthesis, a width or count above 4096,
// groups nested deeper than 64, or a layout that could write more than a million characters in
// one pass) is never written: write_layout writes nothing, format_layout returns an empty string,
// format_text returns blanks and read_layout returns kError. layout_error tells why.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "runtime/channel.h"
#include "runtime/text.h"

namespace runtime {

// One value handed to a write: I items take int, F/E/G items take float or double, A items take
// text (written in its full length).
//
// Float values are written from their exact single-precision value, correctly rounded with ties
// to even; G chooses between fixed and exponent form on the value after rounding, comparing with
// the range limits rounded to the value's own precision. Other pairings are not errors:
//  - I with float or double: the value rounded to the nearest integer (ties to even); NaN,
//    infinities and values beyond 64 bits give asterisks.
//  - F and E with int: the int as a double. G with int: I editing in w columns. G with text: Aw.
//  - A or Aw with a number: its shortest decimal text ("42", "1.5", "1e-05"), then as a text.
//  - I, F or E with text: w asterisks.
// When the values outrun the items and the part of the layout that reversion repeats holds no
// data item, the remaining values are dropped.
using Value = std::variant<std::int32_t, float, double, std::string_view>;

// Writes one write statement: the records of `layout` filled with `values`, each ended by a line
// end unless a '$' leaves the last one open.
void write_layout(Channel& out, std::string_view layout, std::span<const Value> values);
void write_layout(int unit_number, std::string_view layout, std::span<const Value> values);

// The bytes that write_layout would write.
std::string format_layout(std::string_view layout, std::span<const Value> values);

// Internal write into a text field of `length` characters: the first record, cut or padded with
// blanks (as "(G11.4)" into 11 characters or "(A4,I3.3,'.lis')" into a file name).
std::string format_text(std::string_view layout, std::span<const Value> values,
                        std::size_t length);

// Why `layout` is malformed, or an empty string when it is well formed.
std::string layout_error(std::string_view layout);

// The parse cache (tests): how many layouts it holds, and emptying it. It holds at most 1024
// layouts and starts afresh when full.
std::size_t layout_cache_size();
void clear_layout_cache();

// Convenience forms taking the values as arguments.
template <class... A>
void write_layout(Channel& out, std::string_view layout, const A&... a) {
  const Value v[] = {Value(a)..., Value(0)};  // the extra element only keeps the array non-empty
  write_layout(out, layout, std::span<const Value>(v, sizeof...(A)));
}
template <class... A>
void write_layout(int unit_number, std::string_view layout, const A&... a) {
  write_layout(unit(unit_number), layout, a...);
}
template <class... A>
std::string format_layout_args(std::string_view layout, const A&... a) {
  const Value v[] = {Value(a)..., Value(0)};
  return format_layout(layout, std::span<const Value>(v, sizeof...(A)));
}
template <class... A>
std::string format_text_args(std::size_t length, std::string_view layout, const A&... a) {
  const Value v[] = {Value(a)..., Value(0)};
  return format_text(layout, std::span<const Value>(v, sizeof...(A)), length);
}

// Reading.
enum class ReadStatus { kOk, kEof, kError };

// One variable of a read: I fields read int, numeric fields float or double, A fields text
// (the span is the whole field, filled from the left and padded with blanks).
using Target = std::variant<std::int32_t*, float*, double*, std::span<char>>;

// Formatted read: one read statement of `layout` from `in`. Each read starts on a new line; '/'
// and reversion (more targets than fields) go on to the next line; nX, literals and nH skip their
// width. Numeric fields (I, F, E, G) hold the number as written, in any real notation (1.5E2,
// 1.5e-2, 1.5D2, 1.5+2, 1.5-2, NaN, Inf): no implied decimal point. Blanks inside a field are
// ignored, a field of blanks or past the end of the line reads 0, and a comma ends a field early.
// The target decides how a numeric field is read: an int target takes an integer (a point or an
// exponent is an error, and so is a value beyond 32 bits); float and double targets take a real,
// correctly rounded (1e39 reads as +Inf, 1e-50 as 0). A and Aw read text into a text target
// (a shorter line is padded with blanks; Aw with w above the target's length keeps the rightmost
// characters). An Aw item with a repeat count meets a text target longer than w as an array of
// w-character elements: "(80A1)" fills one 80-character target. A numeric item into a text
// target reads its w columns as text; an A item, I0 or F0.d into a numeric target is kError.
// Returns kEof when the input ends before the read is done (values read before stay assigned),
// kError for a field that is not a number, a malformed layout, or a line the channel could not
// read (too long for a file, or a failed read). The layout "*" reads free-form.
ReadStatus read_layout(Channel& in, std::string_view layout, std::span<const Target> targets);

// Formatted read from a text taken as one record (a read from a text variable).
ReadStatus read_layout_text(std::string_view text, std::string_view layout,
                            std::span<const Target> targets);

// Free-form read: takes as many lines as it needs for all targets and skips the rest of its last
// line. Values separated by blanks, commas, semicolons, tabs or line ends; a comma with blanks
// around it is one separator and a comma at a line end makes no null value. Null values (1,,3, a
// leading comma, r*) leave targets unchanged; '/' ends the read; r*v repeats v. Numbers are
// stricter than in formatted fields: an int target rejects "3.0" and "1e2"; ".", "-", "+" and
// "--1" are errors (a lone "." sets a real target to 0 first, as the compiler does). Text targets
// take a quoted ('...' or "...") or unquoted item, cut or padded with blanks.
// kEof when the input ends before all targets are reached (values read before stay assigned);
// kError for a malformed value or a line the channel could not read (values before it stay
// assigned; after a malformed value the next read starts on the next line).
ReadStatus read_list(Channel& in, std::span<const Target> targets);

// The same, reporting in `consumed` how many targets the read reached (assigned or left
// unchanged by a null value) before it ended, also when it ends with kEof or kError. Callers
// that read long runs of numbers (groups of values, possibly several per line) use this as one
// read statement over all their targets.
ReadStatus read_list(Channel& in, std::span<const Target> targets, std::size_t& consumed);

// Free-form read from a text taken as one record (a read from a text variable); an all-blank text
// gives kEof.
ReadStatus read_list_text(std::string_view text, std::span<const Target> targets);

template <class... T>
ReadStatus read_layout_args(Channel& in, std::string_view layout, T... t) {
  const Target v[] = {Target(t)...};
  return read_layout(in, layout, v);
}
template <class... T>
ReadStatus read_list_args(Channel& in, T... t) {
  const Target v[] = {Target(t)...};
  return read_list(in, v);
}

}  // namespace runtime
