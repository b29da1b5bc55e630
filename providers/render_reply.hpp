// What a speaker's render reply must be to count as audio, and the error for one that is
// not: a speech service that answers 200 with an error document must not have it stored
// as a stinger or played as a line.
//
// Thread safety: pure functions.
#pragma once

#include <string_view>

#include "providers/provider_error.hpp"

namespace kestrelon {

// Whether the bytes read as text (valid UTF-8 without control characters other than
// tabs and line ends): a JSON or HTML document, never real audio.
bool looks_like_text(std::string_view bytes);

// "{provider} sent something that is not audio ({n} bytes[, {what}])", followed by the
// reply's first 200 characters when it is text. `what` says more when known (the reply's
// content type, or why it did not decode).
ProviderError not_audio(std::string_view provider, std::string_view body, std::string_view what);

// A render reply that should be raw 16-bit PCM: not empty, and not text. (A WAV reply is
// checked by decoding it where it is used.)
bool is_pcm16_reply(std::string_view body);

}  // namespace kestrelon
