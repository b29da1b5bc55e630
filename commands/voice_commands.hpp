// The voice picker's commands: the voices of the user's own ElevenLabs and Cartesia
// accounts side by side (a task), a preview of one voice speaking a persona's sample
// line on the output (a task), and the per-persona voice choice kept in the settings
// (main thread).
//
// The requests themselves are the providers' (providers/voice_requests.hpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"

namespace kestrelon::commands {

// What a persona without sample lines says in a preview.
inline constexpr std::string_view kPreviewLine = "[softly] And there... movement. Remarkable.";

// The reply of list_voices.
struct VoiceCatalog {
  std::vector<VoiceEntry> elevenlabs;
  std::vector<VoiceEntry> cartesia;
  // At most one line per service, ElevenLabs first.
  std::vector<std::string> errors;
};

// Both lists, the ElevenLabs request first; a service without a stored key is skipped,
// one that fails gives an empty list and its line in `errors`. Never fails.
boost::asio::awaitable<Reply> list_voices(std::shared_ptr<AppState> state, Args args);
// `personaId`, `provider` ("elevenlabs" or "cartesia"), `voiceId` (texts): the persona's
// first sample line (or kPreviewLine) spoken in that voice with the user's own key and
// played on the output; answers the line without its delivery tags once it has played.
boost::asio::awaitable<Reply> preview_voice(std::shared_ptr<AppState> state, Args args);
// `personaId` (text), `provider` ("cartesia" or "elevenlabs"), `voiceId` (text or null:
// clear): sets one voice of the persona's override, drops overrides left without a voice,
// applies and saves the settings. The settings as they now stand.
Reply set_persona_voice(AppState& state, const Args& args);

}  // namespace kestrelon::commands

namespace kestrelon {

template <>
struct json::Record<commands::VoiceCatalog> {
  static constexpr std::string_view name = "VoiceCatalog";
  static constexpr auto fields =
      std::tuple{json::required("elevenlabs", &commands::VoiceCatalog::elevenlabs),
                 json::required("cartesia", &commands::VoiceCatalog::cartesia),
                 json::required("errors", &commands::VoiceCatalog::errors)};
};

}  // namespace kestrelon
