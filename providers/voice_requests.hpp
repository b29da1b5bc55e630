// The voice picker's requests to the user's own ElevenLabs and Cartesia accounts: the
// account's voice list, and one voice speaking a line whole, for a preview. The readers
// of the replies are in providers/voices.hpp.
//
// Each call makes a client of its own, bounded by kVoiceRequestLimit as a whole; an error
// text quotes at most the first 200 characters of a reply body. Thread-safe (no shared
// state); the calls are tasks on the caller's executor.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/status.hpp"
#include "providers/provider_error.hpp"

namespace kestrelon {

inline constexpr std::chrono::milliseconds kVoiceRequestLimit = std::chrono::seconds(20);

enum class VoiceService { elevenlabs, cartesia };

// The provider error with a Status body cut to its first 200 characters.
ProviderError quoted_briefly(ProviderError error);

// The voices of the account whose key is given (a blank key is a missing key).
// `elevenlabs_base` is the speaker's base URL, in its ws(s) or http(s) form.
boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> list_elevenlabs_voices(
    std::string key, std::string elevenlabs_base);
// `bytes_url` is the Cartesia render endpoint's URL; the list is asked of its API base in
// the API version given.
boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> list_cartesia_voices(
    std::string key, std::string bytes_url, std::string api_version);

// The whole line spoken in the voice, as WAV bytes. `base_url` is the service's speaker
// base (ElevenLabs) or render endpoint (Cartesia), as for the speakers themselves.
boost::asio::awaitable<ProviderResult<std::vector<std::uint8_t>>> render_voice_preview(
    VoiceService service, std::string key, std::string base_url, std::string voice,
    std::string line);

}  // namespace kestrelon
