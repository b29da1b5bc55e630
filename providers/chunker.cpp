/*
 * Picks one cut at a time from the buffered text. chunker_push appends, then lets scan find a cut,
 * takes that piece off the front and repeats until no cut is found; chunker_flush hands out the
 * rest. Offsets count bytes and fall between decoded characters. Each scan starts again from the
 * front, so only the buffer and first_sent carry over between calls.
 */
#include "providers/chunker.hpp"

#include <optional>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// Whether the bytes from i to the end are the start of a multi-byte character whose
// remaining bytes have not arrived yet. No cut may fall there: the character is only
// known once it is whole.
bool incomplete_tail(std::string_view s, std::size_t i) {
  const auto lead = static_cast<unsigned char>(s[i]);
  std::size_t len = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    len = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    len = 3;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    len = 4;
  } else {
    return false;
  }
  if (i + len <= s.size()) return false;
  for (std::size_t k = i + 1; k < s.size(); ++k) {
    if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) return false;
  }
  return true;
}

// One scan of the whole buffer; the cut offset, or nothing.
std::optional<std::size_t> scan(const TextChunker& ch) {
  const std::string_view s = ch.buffer;
  const bool first_rule = !ch.first_sent && ch.first_len != 0;
  int depth = 0;
  std::optional<std::size_t> clause;
  std::optional<std::size_t> word_boundary;
  std::size_t words = 0;
  bool in_word = false;
  char32_t prev = 0;
  std::optional<std::size_t> last_space;  // offset of the latest white-space character

  std::size_t pos = 0;
  while (pos < s.size()) {
    const utf8::Char c = utf8::decode_at(s, pos);
    // Leaves the unfinished character in the buffer for the next push to complete.
    if (!c.valid && incomplete_tail(s, pos)) break;
    const std::size_t end = pos + c.len;
    const char32_t cp = c.cp;
    const char32_t before = prev;
    prev = cp;
    const bool white = utf8::is_white_space(cp);
    if (white) last_space = pos;

    if (cp == '[') {
      ++depth;
      in_word = false;
    } else if (cp == ']') {
      if (depth > 0) --depth;
    }
    if (depth >= 1) {
      pos = end;
      continue;
    }
    const std::size_t words_before = words;
    if (cp != ']') {
      if (white) {
        in_word = false;
      } else if (!in_word) {
        in_word = true;
        ++words;
      }
    }

    // A mark at the very end of the buffer does not count yet: "Hello." waits for a following
    // space or for chunker_flush.
    const bool followed_by_white =
        end < s.size() && utf8::is_white_space(utf8::decode_at(s, end).cp);
    if ((cp == ',' || cp == ';' || cp == ':' || cp == U'\u2014') && followed_by_white) {
      clause = end;
    } else if ((cp == '!' || cp == '?') && followed_by_white) {
      return end;
    } else if (cp == '.' && before != '.' && followed_by_white) {
      return end;
    }

    if (first_rule) {
      // Needs three words before the space, so the early first piece is not a lone word or two.
      const bool boundary = white && pos > 0 && words_before >= 3;
      if (boundary && end < ch.first_len) {
        word_boundary = pos;
      } else if (boundary) {
        return clause ? *clause : pos;
      } else if (end >= ch.first_len) {
        if (clause) return clause;
        if (word_boundary) return word_boundary;
      }
    }

    if (end >= ch.max_len) {
      if (clause) return clause;
      // A cut at offset 0 would erase nothing and make chunker_push loop forever.
      if (last_space && *last_space > 0) return last_space;
      // With no better place the cut falls right here: 200 ASCII letters without a space are cut
      // at 160.
      return end;
    }
    pos = end;
  }
  if (s.size() >= ch.soft_len && clause) return clause;
  return std::nullopt;
}

}  // namespace

std::vector<std::string> chunker_push(TextChunker& chunker, std::string_view text) {
  chunker.buffer += text;
  std::vector<std::string> pieces;
  while (!chunker.buffer.empty()) {
    auto cut = scan(chunker);
    if (!cut) break;
    std::string_view piece = utf8::trim(std::string_view(chunker.buffer).substr(0, *cut));
    // A cut holding only white space is dropped and leaves first_sent unset, so the early rule
    // still serves the first real piece.
    if (!piece.empty()) {
      pieces.emplace_back(piece);
      chunker.first_sent = true;
    }
    // The piece is a view into this buffer, so it has to be copied out before the erase.
    chunker.buffer.erase(0, *cut);
  }
  return pieces;
}

std::string chunker_flush(TextChunker& chunker) {
  std::string rest(utf8::trim(chunker.buffer));
  chunker.buffer.clear();
  return rest;
}

}  // namespace kestrelon
