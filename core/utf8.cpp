/*
 * Encodes, checks, repairs, trims and cuts UTF-8 text. The functions that work by character step
 * through decode_at, whose length is at least 1 even for invalid bytes, so their loops move on and
 * agree on where characters end. The trimming and cutting functions return views into the caller's
 * bytes, which must outlive them. The ASCII helpers work byte by byte and leave other bytes alone.
 */
#include "core/utf8.hpp"

namespace kestrelon::utf8 {

// The lead byte's high bits tell the length, and each later byte carries six bits. U+00E9 becomes
// 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
void append(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

bool is_valid(std::string_view s) noexcept {
  // Plain bytes through a pointer: this runs over every byte of a fast log.
  const auto* bytes = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t size = s.size();
  for (std::size_t i = 0; i < size;) {
    while (i < size && bytes[i] < 0x80)
      ++i;
    // decode_at reads byte i at once, so the end must be caught after the ASCII run.
    if (i == size) break;
    const Char c = decode_at(s, i);
    if (!c.valid) return false;
    i += c.len;
  }
  return true;
}

std::string repair(std::string_view s) {
  std::string out;
  // A first guess only: one invalid byte grows to the three bytes of U+FFFD.
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const Char c = decode_at(s, i);
    if (c.valid) {
      out.append(s.substr(i, c.len));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += c.len;
  }
  return out;
}

std::string_view trim_start(std::string_view s) noexcept {
  std::size_t i = 0;
  while (i < s.size()) {
    const Char c = decode_at(s, i);
    if (!c.valid || !is_white_space(c.cp)) break;
    i += c.len;
  }
  return s.substr(i);
}

std::string_view trim_end(std::string_view s) noexcept {
  std::size_t end = s.size();
  while (end > 0) {
    // A character starts at a byte that is not a continuation byte; forward decoding
    // always starts again at such a byte, so this finds the character it would find.
    std::size_t start = end - 1;
    // Goes back three bytes at most, since a character has no more than four.
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80)
      --start;
    const Char c = decode_at(s, start);
    // The character must end exactly at `end`. In a space followed by a stray A0, the step back
    // lands on the space, whose length 1 falls short of 2; without this test both bytes would be
    // removed.
    if (!c.valid || start + c.len != end || !is_white_space(c.cp)) break;
    end = start;
  }
  return s.substr(0, end);
}

std::string_view trim(std::string_view s) noexcept {
  return trim_end(trim_start(s));
}

std::string_view trim_ascii(std::string_view s, std::string_view bytes) noexcept {
  const std::size_t start = s.find_first_not_of(bytes);
  // Nothing but trimmed bytes, or nothing at all: an empty view at the end of s. Past this line
  // find_last_not_of must find a byte.
  if (start == std::string_view::npos) return s.substr(s.size());
  return s.substr(start, s.find_last_not_of(bytes) - start + 1);
}

std::size_t char_count(std::string_view s) noexcept {
  std::size_t n = 0;
  for (std::size_t i = 0; i < s.size(); ++n)
    i += decode_at(s, i).len;
  return n;
}

std::string_view first_chars(std::string_view s, std::size_t n) noexcept {
  std::size_t i = 0;
  for (std::size_t k = 0; k < n && i < s.size(); ++k)
    i += decode_at(s, i).len;
  return s.substr(0, i);
}

std::string_view cut_to_bytes(std::string_view s, std::size_t max_bytes) noexcept {
  if (s.size() <= max_bytes) return s;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t len = decode_at(s, i).len;
    // With "a", a two-byte and a four-byte character and a limit of 6, i is 3 when 3 + 4 exceeds
    // 6, so three bytes are kept.
    if (i + len > max_bytes) break;
    i += len;
  }
  return s.substr(0, i);
}

namespace {

char lower_ascii(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    c = lower_ascii(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) noexcept {
  // Folding keeps the length, so unequal sizes settle it and the loop can index both.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower_ascii(a[i]) != lower_ascii(b[i])) return false;
  }
  return true;
}

}  // namespace kestrelon::utf8
