// The listing channel: numbered listing files, the shared counter file, console flush, date text.
#pragma once

#include <cstdint>
#include <ctime>
#include <span>
#include <string_view>

#include "runtime/text.h"

namespace fitpkg {

// Opens the listing file on `channel` unless one is open already: takes the next number from
// "sequ.seq" under its lock (1 after 999, or when the counter is missing, unreadable or not a
// plain file), writes it back and opens name-characters + three digits + ".lis" (a plain file
// only). A file that cannot be written gets a one-line message; the dialogue goes on without a
// listing file.
void lpout(const runtime::Text<4>& name, int channel);
// Takes the next running number from "sequ.seq" as lpout does (for other files of the run that
// are numbered like listings); a counter that cannot be written back costs the same one line.
std::int32_t take_listing_number();
// Closes the listing file, if one is open, with the console line naming it.
void lpendf();
// Forces out what is buffered on an output channel.
void flusht(int channel);
// Writes the 20-character date text "dd-Mmm-yyyy hh:mm:ss" (local time) into text; positions
// beyond the 20th are blanks.
void dayt(std::span<char> text);
// The same for a given time (tests).
void dayt_at(std::time_t when, std::span<char> text);

// The four name characters of listing files: letters A..P, a..z and digits are kept, anything
// else becomes "x".
runtime::Text<4> listing_name_chars(const runtime::Text<4>& name);

}  // namespace fitpkg
