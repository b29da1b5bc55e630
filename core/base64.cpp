/*
 * Converts bytes to base64 text and back in groups of three bytes and four symbols, each packed
 * into the low 24 bits of one integer. Encoding indexes the alphabet directly; decoding uses an
 * inverse table computed from that alphabet at compile time.
 */
#include "core/base64.hpp"

#include <array>
#include <cstdint>

#include <fmt/format.h>

namespace kestrelon {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<std::int8_t, 256> make_table() {
  std::array<std::int8_t, 256> t{};
  // -1 marks a byte outside the alphabet. '=' is one too, so padding in a wrong place is refused
  // as a symbol.
  for (auto& v : t)
    v = -1;
  for (int i = 0; i < 64; ++i)
    t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
  return t;
}
constexpr auto kTable = make_table();

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((bytes.size() + 2) / 3 * 4);
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) v |= static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  return out;
}

std::expected<std::string, std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return std::unexpected(fmt::format("invalid base64 length {}", text.size()));
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    const bool last = i + 4 == text.size();
    int pad = 0;
    // Only the last group may be short: "YQ==" has pad 2 and gives one byte, "YWI=" has pad 1 and
    // gives two.
    if (last && text[i + 3] == '=') pad = text[i + 2] == '=' ? 2 : 1;
    std::uint32_t v = 0;
    for (int k = 0; k < 4 - pad; ++k) {
      auto c = static_cast<unsigned char>(text[i + k]);
      std::int8_t d = kTable[c];
      if (d < 0) return std::unexpected(fmt::format("invalid base64 symbol at offset {}", i + k));
      v |= static_cast<std::uint32_t>(d) << (18 - 6 * k);
    }
    // The low four bits of the second symbol fall below the one byte kept. In "YR==" R is 17, and
    // 17 << 12 leaves 0x1000 here, so the text is refused.
    if (pad == 2 && (v & 0xFFFF) != 0) {
      return std::unexpected(fmt::format("invalid base64 last symbol at offset {}", i + 1));
    }
    if (pad == 1 && (v & 0xFF) != 0) {
      return std::unexpected(fmt::format("invalid base64 last symbol at offset {}", i + 2));
    }
    out += static_cast<char>((v >> 16) & 0xFF);
    if (pad < 2) out += static_cast<char>((v >> 8) & 0xFF);
    if (pad < 1) out += static_cast<char>(v & 0xFF);
  }
  return out;
}

}  // namespace kestrelon
