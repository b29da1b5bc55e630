/*
 * Walks UTF-8 text one character at a time: trimming and character counting call decode_at in a
 * loop and step by the len it returns. That len is at least 1 even for invalid input, so the loops
 * end. The views returned point into the caller's buffer and must not outlive it.
 */
#include "providers/text.hpp"

namespace kestrelon::text {

Char decode_at(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  std::size_t len = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2;
    cp = c & 0x1F;
    min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3;
    cp = c & 0x0F;
    min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4;
    cp = c & 0x07;
    min = 0x10000;
  } else {
    return {0xFFFD, 1};
  }
  // A sequence cut off by the end of s counts as one invalid byte, so decoding resumes at the very
  // next byte.
  if (i + len > s.size()) return {0xFFFD, 1};
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  // min refuses overlong forms: C0 80 decodes to 0, below 0x80. Surrogates and values above
  // 0x10FFFF are refused too.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, len};
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

std::string_view trim_start(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    Char c = decode_at(s, i);
    if (!is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim(std::string_view s) {
  s = trim_start(s);
  // Walk forward, remembering where the last non-white character ends.
  std::size_t end = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    Char c = decode_at(s, i);
    i += c.len;
    // For "a b " end stops at 3: the inner space stays and the last one goes.
    if (!is_white_space(c.cp)) end = i;
  }
  return s.substr(0, end);
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view first_chars(std::string_view s, std::size_t n) {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k)
    i += decode_at(s, i).len;
  return s.substr(0, i);
}

}  // namespace kestrelon::text
