// Small UTF-8 helpers of the providers: character decoding, the Unicode White_Space
// property, trimming and ASCII lower-casing.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelon::text {

struct Char {
  char32_t cp;      // U+FFFD for an invalid sequence
  std::size_t len;  // bytes taken (1 for an invalid byte)
};

// The character that starts at byte i of s (i < s.size()).
Char decode_at(std::string_view s, std::size_t i);

bool is_white_space(char32_t cp);

// Removes White_Space characters at both ends.
std::string_view trim(std::string_view s);
std::string_view trim_start(std::string_view s);

// Only A to Z change.
std::string ascii_lower(std::string_view s);

// The first n characters (not bytes) of s.
std::string_view first_chars(std::string_view s, std::size_t n);

}  // namespace kestrelon::text
