// ASCII text helpers for the protocol and configuration text the tool reads: HTTP headers,
// settings, command output, file extensions. Content text, where "blank" includes the
// Unicode spaces, has its own rules in the compiler.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ozt {

// Space, tab, line feed, carriage return, vertical tab or form feed.
constexpr bool IsASCIISpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

// `s` without leading and trailing ASCII white space.
std::string_view TrimASCIISpace(std::string_view s);

// Whether `a` and `b` are equal with ASCII letters compared case-insensitively.
bool EqualFoldASCII(std::string_view a, std::string_view b);

// `s` with ASCII letters in lower case; other bytes (UTF-8 included) unchanged.
std::string LowerASCII(std::string_view s);

// Edits (insertions, deletions, substitutions of one byte) that turn `a` into `b`, with
// ASCII letters compared case-insensitively.
size_t EditDistanceFold(std::string_view a, std::string_view b);

// The candidate a mistyped `word` most likely meant, as git and ninja suggest one: the
// nearest by EditDistanceFold when it is at most a third of the word's length (at least 1,
// at most 3), the first of equally near ones; none when nothing is that close.
std::optional<std::string> ClosestWord(std::string_view word,
                                       const std::vector<std::string_view>& candidates);

}  // namespace ozt
