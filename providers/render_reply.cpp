/*
 * Tells text replies from binary ones by their bytes alone and words the error for a reply that is
 * not audio; looks_like_text decides for both other functions.
 */
#include "providers/render_reply.hpp"

#include <string>

#include <fmt/format.h>

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

constexpr std::size_t kQuotedChars = 200;

}  // namespace

bool looks_like_text(std::string_view bytes) {
  if (bytes.empty() || !json::is_valid_utf8(bytes)) return false;
  for (const char c : bytes) {
    const auto u = static_cast<unsigned char>(c);
    // Tested as unsigned because, where char is signed, a UTF-8 byte such as 0xC3 would be
    // negative and count as below 0x20.
    if ((u < 0x20 && c != '\t' && c != '\n' && c != '\r') || u == 0x7f) return false;
  }
  return true;
}

ProviderError not_audio(std::string_view provider, std::string_view body, std::string_view what) {
  // An empty or binary description is left out together with its comma.
  const bool say_what = looks_like_text(what);
  std::string text =
      fmt::format("{} sent something that is not audio ({} bytes{}{})", provider, body.size(),
                  say_what ? ", " : "", say_what ? what : std::string_view());
  if (looks_like_text(body)) {
    text += ": ";
    text += utf8::first_chars(body, kQuotedChars);
  }
  return ProviderError::protocol(std::move(text));
}

bool is_pcm16_reply(std::string_view body) {
  return !body.empty() && !looks_like_text(body);
}

}  // namespace kestrelon
