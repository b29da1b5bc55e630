// Reading a speech-to-text service's 2xx reply: kept apart from the transcribers so that
// the fuzz build, which has no coroutines, can reach it.
//
// Thread safety: pure function.
#pragma once

#include <string>
#include <string_view>

#include "providers/provider_error.hpp"

namespace kestrelon {

// The trimmed "text" of the body; the empty text when the JSON holds no string "text";
// Http when the body is not JSON.
ProviderResult<std::string> transcript_from_body(std::string_view body);

}  // namespace kestrelon
