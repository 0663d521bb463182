// The layout engine: writes records from layout literals such as "(1X,2G12.4,' FITTING LIMITS')"
// and reads formatted fields and free-form (list-directed) input.
//
// Every formatted line the programs write goes through write_layout with the literal as it
// stands. A literal is parsed once into a tree of items and cached; the walker handles repeat
// groups, reversion to the last top-level group, '/', '$' (the line stays open and the next write
// on the channel continues it) and fields too narrow for their value (asterisks).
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

// Formatted read: one read statement of `layout` from `in`. Numeric fields hold the number as
// written (no implied decimal point); a field of blanks reads 0. Each read starts on a new line.
ReadStatus read_layout(Channel& in, std::string_view layout, std::span<const Target> targets);

// Free-form read: takes as many lines as it needs for all targets and skips the rest of its last
// line. Values separated by blanks, commas, tabs or line ends; null values leave targets unchanged.
ReadStatus read_list(Channel& in, std::span<const Target> targets);

// Free-form read from a text taken as one record (a read from a text variable).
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
