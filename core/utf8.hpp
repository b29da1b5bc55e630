// The one UTF-8 decoder and the one white-space table of the program.
//
// Decoding is strict (no overlong forms, no surrogates, nothing above U+10FFFF) and an
// invalid sequence is read as U+FFFD covering its maximal invalid subpart, the way the
// JSON writer repairs text, so every reader of text (trimming, word counts, chunking,
// caption wrapping, the JSON core) splits the same bytes into the same characters. White
// space is Unicode's White_Space property.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelon::utf8 {

inline constexpr char32_t kReplacement = 0xFFFD;

struct Char {
  char32_t cp;      // kReplacement for an invalid sequence
  std::size_t len;  // bytes taken, at least 1
  bool valid;
};

// The character that starts at byte i of s (i < s.size()).
inline Char decode_at(std::string_view s, std::size_t i) noexcept {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1, true};
  std::size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t cp;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t j = 1; j <= need; ++j) {
    if (i + j >= s.size()) return {kReplacement, j, false};
    const auto b = static_cast<unsigned char>(s[i + j]);
    if (b < lo || b > hi) return {kReplacement, j, false};
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80;
    hi = 0xBF;
  }
  return {cp, need + 1, true};
}

// Unicode's White_Space property.
constexpr bool is_white_space(char32_t cp) noexcept {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// cp's UTF-8 bytes appended to out (cp at most U+10FFFF).
void append(std::string& out, char32_t cp);

bool is_valid(std::string_view s) noexcept;
// Each invalid sequence replaced by U+FFFD.
std::string repair(std::string_view s);

// White space removed at the ends.
std::string_view trim(std::string_view s) noexcept;
std::string_view trim_start(std::string_view s) noexcept;
std::string_view trim_end(std::string_view s) noexcept;
// Only the given ASCII bytes removed at the ends: for a wire or file format that defines
// its own white space (HTTP's optional white space is " \t"). Text a person typed is
// trimmed with trim().
std::string_view trim_ascii(std::string_view s, std::string_view bytes) noexcept;

// The characters (not bytes) in s.
std::size_t char_count(std::string_view s) noexcept;
// The first n characters (not bytes) of s.
std::string_view first_chars(std::string_view s, std::size_t n) noexcept;
// The longest start of s of at most max_bytes bytes that does not cut a character.
std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) noexcept;

// Only A to Z change.
std::string ascii_lower(std::string_view s);
// Equal but for the case of A to Z: what protocols mean by a case-insensitive name
// (header values, media types, host names, level names). Other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b) noexcept;

}  // namespace kestrelon::utf8

namespace kestrelon {
// The name most callers know the trim by.
inline std::string_view trim_unicode_white(std::string_view text) noexcept {
  return utf8::trim(text);
}
}  // namespace kestrelon
