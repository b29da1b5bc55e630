/*
 * Lists the voices of two speech services, plays a sample of one voice, and stores the voice
 * chosen for a persona. The listing and the preview read a service's key on the key lane and then
 * await a request made with it; the listing collects failures as text and carries on, while the
 * preview ends at the first one. The preview uses the voice named in its arguments and ignores
 * stored choices. The choice is made on a copy of the settings that is handed over whole, so a
 * refused argument leaves the session's settings as they were.
 */
#include "commands/voice_commands.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/blocking_pool.hpp"
#include "core/content_store.hpp"
#include "providers/delivery_tags.hpp"
#include "providers/voice_requests.hpp"
#include "session/playback.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/provider_setup.hpp"
#include "shell/settings_change.hpp"

namespace kestrelon::commands {

namespace {

// On the key lane: a keyring that has not answered yet holds only the lane.
std::optional<std::string> stored_key(const std::shared_ptr<AppState>& state, KeyKind kind) {
  return state->providers->keys().read_key(kind);
}

// The whole line spoken by the named provider in the voice, as WAV bytes.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> render_preview(
    std::shared_ptr<AppState> state, std::string provider, std::string voice, std::string line) {
  // Any other name falls to Cartesia here, so the caller must have ruled out unknown providers
  // first.
  const bool elevenlabs = provider == "elevenlabs";
  // Capturing by reference works because `state` lives in this coroutine's frame, which stays
  // suspended until the lane has run the read.
  auto read = [&state, elevenlabs] {
    return stored_key(state, elevenlabs ? KeyKind::eleven_labs : KeyKind::cartesia);
  };
  std::optional<std::string> key = co_await state->key_lane->run(std::move(read));
  if (!key)
    co_return std::unexpected(elevenlabs ? "ElevenLabs key missing" : "Cartesia key missing");

  const ProviderEndpoints& endpoints = state->providers->endpoints();
  const VoiceService service = elevenlabs ? VoiceService::elevenlabs : VoiceService::cartesia;
  // Picks the base address for the same service as the key, so one service's key is not sent to
  // the other.
  std::string base = elevenlabs ? endpoints.elevenlabs : endpoints.cartesia_bytes;
  auto rendered = co_await render_voice_preview(service, std::move(*key), std::move(base),
                                                std::move(voice), std::move(line));
  if (!rendered) co_return std::unexpected(rendered.error().text());
  co_return std::move(*rendered);
}

}  // namespace

boost::asio::awaitable<Reply> list_voices(std::shared_ptr<AppState> state, Args) {
  const ProviderEndpoints& endpoints = state->providers->endpoints();
  VoiceCatalog catalog;

  auto read_elevenlabs = [&state] { return stored_key(state, KeyKind::eleven_labs); };
  // The second service's key is read only after the first service has been dealt with, so the
  // waiting times add up. Without a key the list stays empty and no error line is added.
  if (auto key = co_await state->key_lane->run(std::move(read_elevenlabs))) {
    auto voices = co_await list_elevenlabs_voices(std::move(*key), endpoints.elevenlabs);
    if (voices) {
      catalog.elevenlabs = std::move(*voices);
    } else {
      // The failure becomes a line of the reply and the task goes on to the other service.
      catalog.errors.push_back("ElevenLabs: " + voices.error().text());
    }
  }
  auto read_cartesia = [&state] { return stored_key(state, KeyKind::cartesia); };
  if (auto key = co_await state->key_lane->run(std::move(read_cartesia))) {
    std::string version(kCartesiaApiVersion);
    auto voices = co_await list_cartesia_voices(std::move(*key), endpoints.cartesia_bytes,
                                                std::move(version));
    if (voices) {
      catalog.cartesia = std::move(*voices);
    } else {
      catalog.errors.push_back("Cartesia: " + voices.error().text());
    }
  }
  co_return json::Written::record(catalog);
}

boost::asio::awaitable<Reply> preview_voice(std::shared_ptr<AppState> state, Args args) {
  // The arguments are checked one by one, so with several missing the first in this order is
  // reported.
  auto persona_id = args.text("personaId");
  if (!persona_id) co_return std::unexpected(std::move(persona_id.error()));
  auto provider = args.text("provider");
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto voice = args.text("voiceId");
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  // Keeps the session alive through the rendering and the playback.
  const std::shared_ptr<Session> session = state->session;

  std::string line;
  {
    // The sample belongs to the snapshot, so the line is copied out, and the block lets the
    // snapshot go before the long waits.
    const ContentSnapshot content = content_snapshot(*session);
    auto persona = find_persona(*content, *persona_id);
    if (!persona) co_return std::unexpected(format_content_error(persona.error()));
    const std::vector<std::string>& samples = (*persona)->samples;
    line = samples.empty() ? std::string(kPreviewLine) : samples.front();
  }
  // Checked after the persona: when both are wrong, the unknown persona is reported.
  if (*provider != "elevenlabs" && *provider != "cartesia")
    co_return std::unexpected(fmt::format("unknown provider {}", *provider));

  // The line is passed as a copy because the reply still needs it after playback.
  auto wav = co_await render_preview(state, std::move(*provider), std::move(*voice), line);
  if (!wav) co_return std::unexpected(std::move(wav.error()));
  auto played = co_await play_wav(session, std::move(*wav));
  if (!played) co_return std::unexpected(format_session_error(played.error()));
  co_return json::Value(strip_tags(line));
}

Reply set_persona_voice(AppState& state, const Args& args) {
  auto persona_id = args.text("personaId");
  if (!persona_id) return std::unexpected(std::move(persona_id.error()));
  auto provider = args.text("provider");
  if (!provider) return std::unexpected(std::move(provider.error()));
  auto voice = args.text_or_null("voiceId");
  if (!voice) return std::unexpected(std::move(voice.error()));
  SessionSettings settings = settings_snapshot(*state.session);
  // Adds an empty entry when the persona has none. On an early return it vanishes with the local
  // copy.
  VoiceBinding& entry = settings.voice_overrides[*persona_id];
  std::optional<std::string>* slot = nullptr;
  if (*provider == "cartesia") {
    slot = &entry.cartesia;
  } else if (*provider == "elevenlabs") {
    slot = &entry.elevenlabs;
  } else {
    return std::unexpected(fmt::format("unknown provider {}", *provider));
  }
  *slot = std::move(*voice);
  // Clearing a voice for a persona without an entry leaves the new one empty, so it is swept out,
  // along with every other entry that has no voice. The sweep may remove what `entry` refers to,
  // so `entry` must not be used afterwards.
  if (!entry.cartesia && !entry.elevenlabs) {
    std::erase_if(settings.voice_overrides, [](const auto& item) {
      return !item.second.cartesia && !item.second.elevenlabs;
    });
  }
  if (auto changed = change_settings(state, settings); !changed)
    return std::unexpected(std::move(changed.error()));
  // Read back from the session, so the reply shows what is in force and not merely what was asked
  // for.
  return json::Written::record(settings_snapshot(*state.session));
}

}  // namespace kestrelon::commands
