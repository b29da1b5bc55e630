/*
 * Measures and cuts texts by UTF-8 character rather than by byte, so a cut leaves each character
 * whole, and words simple counts for display.
 */
#include "session/session_text.hpp"

#include <cstdint>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {}  // namespace

std::string quoted_within_cap(std::string_view before, std::string_view text,
                              std::string_view after) {
  const std::size_t frame = utf8::char_count(before) + utf8::char_count(after);
  std::string out;
  // A frame of exactly the cap leaves no room for text and takes this path too, so the subtraction
  // further down stays above zero.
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
    const utf8::Char c = utf8::decode_at(text, pos);
    const bool white = utf8::is_white_space(c.cp);
    pos += c.len;
    // Counts at a word's first character, so outer and repeated spaces add nothing: " a  b " gives
    // 2.
    if (!white && !in_word) ++words;
    in_word = !white;
  }
  return words;
}

std::string counted(std::size_t n, std::string_view noun) {
  std::string text = std::to_string(n);
  text += ' ';
  text += noun;
  if (n != 1) text += 's';
  return text;
}

}  // namespace kestrelon
