// The string operations the updater picks records apart with. Strings are
// 8-bit, any byte allowed, at most 32,767 characters, compared as unsigned
// bytes. Operations that select part of a string give a view of their
// argument, so they copy nothing; store copies into the variable. The small
// ones are defined here: the passes call them several times a line.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "services/failure.h"

namespace ctlsync {

inline constexpr std::size_t kMaxStringLength = 32767;

// The first n characters of s (all of s when n reaches its length).
// Raises 5 "Illegal function call" when n is below 0.
inline std::string_view Leftmost(std::string_view s, int n,
                                 const Location& location = Location::current()) {
  if (n < 0) Raise(kIllegalFunctionCall, location);
  return s.substr(0, static_cast<std::size_t>(n));
}

// At most n characters of s from column c (counted from 1); "" when c is past
// the end. Raises 5 when n is below 0 or c below 1.
inline std::string_view FromColumn(std::string_view s, int c, int n,
                                   const Location& location = Location::current()) {
  if (n < 0 || c < 1) Raise(kIllegalFunctionCall, location);
  const auto start = static_cast<std::size_t>(c - 1);
  if (start >= s.size()) return {};
  return s.substr(start, static_cast<std::size_t>(n));
}

// The column at which p first occurs in s, 0 when it does not; 0 for an empty
// s, 1 for an empty p in a non-empty s.
inline std::size_t Position(std::string_view s, std::string_view p) {
  if (s.empty()) return 0;
  const auto found = s.find(p);
  return found == std::string_view::npos ? 0 : found + 1;
}

// Unsigned byte by byte; on an equal prefix the shorter is the lesser.
// Negative, zero or positive as a is less than, equal to or greater than b.
// (char_traits<char> compares as unsigned char.)
inline int Compare(std::string_view a, std::string_view b) { return a.compare(b); }

// Only the blank (32) is removed; a tab or any other character stops the trim.
inline std::string_view TrimLeading(std::string_view s) {
  std::size_t first = 0;
  while (first < s.size() && s[first] == ' ') ++first;
  return {s.data() + first, s.size() - first};
}

// Records end in a few blanks: they are counted eight bytes at a time.
inline std::string_view TrimTrailing(std::string_view s) {
  constexpr std::uint64_t kEightBlanks = 0x2020202020202020;
  std::size_t length = s.size();
  while (length >= 8) {
    std::uint64_t last_eight;
    std::memcpy(&last_eight, s.data() + length - 8, sizeof last_eight);
    const std::uint64_t others = last_eight ^ kEightBlanks;  // zero bytes for blanks
    // The last byte in memory is the highest of a little-endian word.
    const int blanks = (std::endian::native == std::endian::little ? std::countl_zero(others)
                                                                    : std::countr_zero(others)) / 8;
    length -= static_cast<std::size_t>(blanks);
    if (blanks < 8) return {s.data(), length};
  }
  while (length > 0 && s[length - 1] == ' ') --length;
  return {s.data(), length};
}

// a followed by b. Raises 5 when the result would exceed 32,767 characters,
// 14 "Out of string space" when no memory is left for it.
std::string Join(std::string_view a, std::string_view b,
                 const Location& location = Location::current());

// The variable holds a copy of s from now on; s may be a view of the
// variable itself. Raises 14 when no memory is left for it.
void Store(std::string_view s, std::string& variable,
           const Location& location = Location::current());

}  // namespace ctlsync
