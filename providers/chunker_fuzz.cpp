// The chunker and the tag readers over arbitrary reply text (written by a model, so
// outside input): pieces are trimmed and non-empty, and no byte that is not white space
// is lost or invented.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/utf8.hpp"
#include "providers/chunker.hpp"
#include "providers/delivery_tags.hpp"

namespace {

std::string non_white(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = kestrelon::utf8::decode_at(s, i);
    if (!kestrelon::utf8::is_white_space(c.cp)) out.append(s.substr(i, c.len));
    i += c.len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  kestrelon::TextChunker ch;
  // Each piece on its own: joining pieces could pair a stray lead byte of one with a
  // stray continuation byte of the next into a character neither held.
  std::string joined;
  std::size_t step = size > 0 ? 1 + data[0] % 13 : 1;
  for (std::size_t i = 0; i < text.size(); i += step) {
    for (const auto& piece : kestrelon::chunker_push(ch, text.substr(i, step))) {
      if (piece.empty() || kestrelon::utf8::trim(piece) != piece) std::abort();
      joined += non_white(piece);
    }
  }
  joined += non_white(kestrelon::chunker_flush(ch));
  // Cuts fall on character boundaries of the buffer, so nothing but white space changes.
  if (joined != non_white(text)) std::abort();
  (void)kestrelon::strip_tags(text);
  (void)kestrelon::delivery_from_tags(text);
  (void)kestrelon::emotion_from_tags(text);
  return 0;
}
