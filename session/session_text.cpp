#include "session/session_text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

bool is_white(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes the code point at `pos`; an invalid byte counts as one non-white character.
char32_t decode(std::string_view s, std::size_t pos, std::size_t& len) {
  const auto b = static_cast<unsigned char>(s[pos]);
  std::size_t need = b < 0x80           ? 1
                     : (b >> 5) == 0x6  ? 2
                     : (b >> 4) == 0xE  ? 3
                     : (b >> 3) == 0x1E ? 4
                                        : 0;
  if (need == 0 || pos + need > s.size()) {
    len = 1;
    return 0xFFFD;
  }
  char32_t c = need == 1 ? b : need == 2 ? (b & 0x1F) : need == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t i = 1; i < need; ++i) {
    const auto cont = static_cast<unsigned char>(s[pos + i]);
    if ((cont & 0xC0) != 0x80) {
      len = 1;
      return 0xFFFD;
    }
    c = (c << 6) | (cont & 0x3F);
  }
  len = need;
  return c;
}

std::size_t char_count(std::string_view s) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n)
    i += utf8::decode_at(s, i).len;
  return n;
}

}  // namespace

std::string quoted_within_cap(std::string_view before, std::string_view text,
                              std::string_view after) {
  const std::size_t frame = char_count(before) + char_count(after);
  std::string out;
  if (frame >= kMaxMomentTextChars) {
    out.append(before).append(after);
    out.resize(utf8::first_chars(out, kMaxMomentTextChars).size());
    return out;
  }
  const std::string_view kept = utf8::first_chars(text, kMaxMomentTextChars - frame);
  out.reserve(before.size() + kept.size() + after.size());
  out.append(before).append(kept).append(after);
  return out;
}

std::size_t count_words(std::string_view text) {
  std::size_t words = 0;
  bool in_word = false;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t len = 0;
    const bool white = is_white(decode(text, pos, len));
    pos += len;
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

}  // namespace kestrelon
