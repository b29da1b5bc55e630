#include "commands/voice_commands.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/content_store.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/delivery_tags.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/http_send.hpp"
#include "providers/voices.hpp"
#include "session/playback.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/provider_setup.hpp"
#include "shell/settings_change.hpp"

namespace kestrelon::commands {

namespace {

constexpr std::size_t kQuotedBodyChars = 200;

ProviderError brief_status_error(std::uint16_t status, std::string body) {
  return quoted_briefly(ProviderError::status_error(status, std::move(body)));
}

bool blank(std::string_view key) {
  return utf8::trim(key).empty();
}

// The http(s) form of a ws(s) base URL.
std::string http_form(std::string base) {
  if (base.starts_with("wss://")) return "https://" + base.substr(6);
  if (base.starts_with("ws://")) return "http://" + base.substr(5);
  return base;
}

// The Cartesia API's base: the render endpoint's URL without its path.
std::string cartesia_api_base(std::string bytes_url) {
  constexpr std::string_view kRenderPath = "/tts/bytes";
  if (bytes_url.ends_with(kRenderPath)) bytes_url.resize(bytes_url.size() - kRenderPath.size());
  return bytes_url;
}

std::optional<std::string> stored_key(const std::shared_ptr<AppState>& state, KeyKind kind) {
  return state->providers->keys().read_key(kind);
}

// The body of a 2xx answer to one GET.
boost::asio::awaitable<ProviderResult<std::string>> fetch(net::Request request) {
  net::ClientOptions options;
  options.timeout = kVoiceRequestLimit;
  const net::HttpClient client(options);
  auto response = co_await send_checked(client, std::move(request), &brief_status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  auto body = co_await (*response)->read_all();
  if (!body) co_return std::unexpected(ProviderError::protocol(std::move(body.error())));
  co_return std::move(*body);
}

boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> elevenlabs_voices(
    std::string key, std::string base) {
  if (blank(key)) co_return std::unexpected(ProviderError::missing_key("elevenlabs"));
  net::Request request;
  request.url = base + "/v1/voices?show_legacy=true";
  request.headers.push_back({"xi-api-key", std::move(key)});
  auto body = co_await fetch(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  if (auto parsed = json::parse(*body); !parsed)
    co_return std::unexpected(ProviderError::protocol(parsed.error().text()));
  co_return read_elevenlabs_voices(*body);
}

boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> cartesia_voices(std::string key,
                                                                                std::string base) {
  if (blank(key)) co_return std::unexpected(ProviderError::missing_key("cartesia"));
  net::Request request;
  request.url = base + "/voices?limit=100";
  request.headers.push_back({"X-API-Key", std::move(key)});
  request.headers.push_back({"Cartesia-Version", std::string(kCartesiaApiVersion)});
  auto body = co_await fetch(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto voices = read_cartesia_voice(*body);
  if (!voices) co_return std::unexpected(ProviderError::protocol(std::move(voices.error())));
  std::vector<VoiceEntry> out;
  out.reserve(voices->size());
  for (const V& voice : *voices)
    out.push_back(cartesia_voice_entry(voice));
  co_return out;
}

// The whole line spoken by the named provider in the voice, as WAV bytes.
boost::asio::awaitable<std::expected<std::vector<std::uint8_t>, std::string>> render_preview(
    std::shared_ptr<AppState> state, std::string provider, std::string voice, std::string line) {
  const bool elevenlabs = provider == "elevenlabs";
  const std::shared_ptr<Session> session = state->session;
  auto read = [&state, elevenlabs] {
    return stored_key(state, elevenlabs ? KeyKind::eleven_labs : KeyKind::cartesia);
  };
  std::optional<std::string> key = co_await session->blocking->run(std::move(read));
  if (!key)
    co_return std::unexpected(elevenlabs ? "ElevenLabs key missing" : "Cartesia key missing");

  const ProviderEndpoints& endpoints = state->providers->endpoints();
  ProviderResult<std::vector<std::uint8_t>> rendered;
  if (elevenlabs) {
    if (blank(*key)) co_return std::unexpected(ProviderError::missing_key("elevenlabs").text());
    ElevenLabsConfig config;
    config.key = std::move(*key);
    config.model = "eleven_v3";
    config.base_url = endpoints.elevenlabs;
    config.sample_rate = 24000;
    config.stability = 0.5f;
    config.similarity_boost = 0.8f;
    config.style = 0.2f;
    ElevenLabsTransport transport;
    transport.http.timeout = kVoiceRequestLimit;
    ElevenLabsSpeaker speaker(std::move(config), std::move(transport));
    rendered = co_await speaker.render(voice, line);
  } else {
    auto config = cartesia_config_new(*key);
    if (!config) co_return std::unexpected(config.error().text());
    config->bytes_url = endpoints.cartesia_bytes;
    config->render_timeout = kVoiceRequestLimit;
    CartesiaSpeaker speaker(std::move(*config));
    rendered = co_await speaker.render(voice, line);
  }
  if (!rendered) co_return std::unexpected(quoted_briefly(std::move(rendered.error())).text());
  co_return std::move(*rendered);
}

}  // namespace

ProviderError quoted_briefly(ProviderError error) {
  if (error.kind == ProviderError::Kind::Status) {
    const std::string repaired = json::repair_utf8(error.detail);
    error.detail = std::string(utf8::first_chars(repaired, kQuotedBodyChars));
  }
  return error;
}

boost::asio::awaitable<Reply> list_voices(std::shared_ptr<AppState> state, Args) {
  const std::shared_ptr<Session> session = state->session;
  const ProviderEndpoints& endpoints = state->providers->endpoints();
  VoiceCatalog catalog;

  auto read_elevenlabs = [&state] { return stored_key(state, KeyKind::eleven_labs); };
  if (auto key = co_await session->blocking->run(std::move(read_elevenlabs))) {
    auto voices = co_await elevenlabs_voices(std::move(*key), http_form(endpoints.elevenlabs));
    if (voices) {
      catalog.elevenlabs = std::move(*voices);
    } else {
      catalog.errors.push_back("ElevenLabs: " + voices.error().text());
    }
  }
  auto read_cartesia = [&state] { return stored_key(state, KeyKind::cartesia); };
  if (auto key = co_await session->blocking->run(std::move(read_cartesia))) {
    auto voices =
        co_await cartesia_voices(std::move(*key), cartesia_api_base(endpoints.cartesia_bytes));
    if (voices) {
      catalog.cartesia = std::move(*voices);
    } else {
      catalog.errors.push_back("Cartesia: " + voices.error().text());
    }
  }
  co_return json::Written::record(catalog);
}

boost::asio::awaitable<Reply> preview_voice(std::shared_ptr<AppState> state, Args args) {
  auto persona_id = args.text("personaId");
  if (!persona_id) co_return std::unexpected(std::move(persona_id.error()));
  auto provider = args.text("provider");
  if (!provider) co_return std::unexpected(std::move(provider.error()));
  auto voice = args.text("voiceId");
  if (!voice) co_return std::unexpected(std::move(voice.error()));
  const std::shared_ptr<Session> session = state->session;

  std::string line;
  {
    const ContentSnapshot content = content_snapshot(*session);
    auto persona = find_persona(*content, *persona_id);
    if (!persona) co_return std::unexpected(format_content_error(persona.error()));
    const std::vector<std::string>& samples = (*persona)->samples;
    line = samples.empty() ? std::string(kPreviewLine) : samples.front();
  }
  if (*provider != "elevenlabs" && *provider != "cartesia")
    co_return std::unexpected(fmt::format("unknown provider {}", *provider));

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
  if (!entry.cartesia && !entry.elevenlabs) {
    std::erase_if(settings.voice_overrides, [](const auto& item) {
      return !item.second.cartesia && !item.second.elevenlabs;
    });
  }
  if (auto changed = change_settings(state, settings); !changed)
    return std::unexpected(std::move(changed.error()));
  return json::Written::record(settings_snapshot(*state.session));
}

}  // namespace kestrelon::commands
