// Fixed-length, blank-padded text fields, as held in the shared blocks and written by A items.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <string_view>

namespace runtime {

// Text of exactly N characters, padded with blanks, with no terminator.
template <std::size_t N>
struct Text {
  std::array<char, N> c;

  Text() { c.fill(' '); }
  Text(std::string_view s) { assign(s); }  // NOLINT: implicit on purpose, like a text assignment
  Text(const char* s) { assign(s); }       // NOLINT

  Text& operator=(std::string_view s) {
    assign(s);
    return *this;
  }
  Text& operator=(const char* s) {
    assign(s);
    return *this;
  }

  // Copies s, cut to N characters or padded with blanks.
  void assign(std::string_view s) {
    c.fill(' ');
    std::copy_n(s.begin(), std::min(s.size(), N), c.begin());
  }
  static constexpr std::size_t size() { return N; }
  std::string_view view() const { return {c.data(), N}; }
  // The text without its trailing blanks.
  std::string_view trimmed() const {
    std::size_t n = N;
    while (n > 0 && c[n - 1] == ' ') --n;
    return {c.data(), n};
  }
  std::string str() const { return std::string(trimmed()); }
  bool blank() const { return trimmed().empty(); }
  char& operator[](std::size_t i) { return c[i]; }
  char operator[](std::size_t i) const { return c[i]; }
  operator std::string_view() const { return view(); }  // NOLINT: A items take the full field
  friend bool operator==(const Text& a, const Text& b) { return a.c == b.c; }
};

// Length of a blank-padded text up to (not including) its first blank, as the old code measured
// names: "krel#" in a 30-character field has length 5; a leading blank gives 0.
inline std::size_t length_to_first_blank(std::string_view s) {
  const std::size_t p = s.find(' ');
  return p == std::string_view::npos ? s.size() : p;
}

// s without its trailing blanks.
inline std::string_view trim_right(std::string_view s) {
  while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
  return s;
}

}  // namespace runtime
