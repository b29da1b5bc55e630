/*
 * Asks the voice services for their voice lists and for spoken previews. Both list functions
 * refuse a blank key, build one GET and hand it to fetch, which makes a client, checks the status
 * and reads the whole body; the readers then turn that body into VoiceEntry values. A preview goes
 * through the service's own speaker class instead. On either path an error made from a reply's
 * status has its quoted body cut short by quoted_briefly.
 */
#include "providers/voice_requests.hpp"

#include <string_view>
#include <utility>

#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/http_client.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/http_send.hpp"
#include "providers/voices.hpp"

namespace kestrelon {

namespace {

constexpr std::size_t kQuotedBodyChars = 200;

// Given to send_checked as its maker of status errors, so fetch gets them already shortened.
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
  // "x/tts/bytes" becomes "x", to which the caller adds "/voices"; a URL without that ending is
  // used as it is.
  if (bytes_url.ends_with(kRenderPath)) bytes_url.resize(bytes_url.size() - kRenderPath.size());
  return bytes_url;
}

// The body of a 2xx answer to one GET.
boost::asio::awaitable<ProviderResult<std::string>> fetch(net::Request request) {
  net::ClientOptions options;
  options.timeout = kVoiceRequestLimit;
  const net::HttpClient client(options);
  auto response = co_await send_checked(client, std::move(request), &brief_status_error);
  if (!response) co_return std::unexpected(std::move(response.error()));
  // The body is read to its end here, while the local client still exists; callers receive a plain
  // string that depends on neither client nor response.
  auto body = co_await (*response)->read_all();
  if (!body) co_return std::unexpected(ProviderError::protocol(std::move(body.error())));
  co_return std::move(*body);
}

}  // namespace

ProviderError quoted_briefly(ProviderError error) {
  // Only a Status error has its detail cut; the other kinds pass through untouched.
  if (error.kind == ProviderError::Kind::Status) {
    // Invalid bytes are repaired before the cut, which counts characters and not bytes, so the
    // quote is valid UTF-8 and never ends inside a character.
    const std::string repaired = json::repair_utf8(error.detail);
    error.detail = std::string(utf8::first_chars(repaired, kQuotedBodyChars));
  }
  return error;
}

boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> list_elevenlabs_voices(
    std::string key, std::string elevenlabs_base) {
  if (blank(key)) co_return std::unexpected(ProviderError::missing_key("elevenlabs"));
  net::Request request;
  request.url = http_form(std::move(elevenlabs_base)) + "/v1/voices?show_legacy=true";
  request.headers.push_back({"xi-api-key", std::move(key)});
  auto body = co_await fetch(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // The reader below answers broken JSON with an empty list, so the syntax is checked first;
  // otherwise a garbled reply would look like an account without voices.
  if (auto parsed = json::parse(*body); !parsed)
    co_return std::unexpected(ProviderError::protocol(parsed.error().text()));
  co_return read_elevenlabs_voices(*body);
}

boost::asio::awaitable<ProviderResult<std::vector<VoiceEntry>>> list_cartesia_voices(
    std::string key, std::string bytes_url, std::string api_version) {
  if (blank(key)) co_return std::unexpected(ProviderError::missing_key("cartesia"));
  net::Request request;
  request.url = cartesia_api_base(std::move(bytes_url)) + "/voices?limit=100";
  request.headers.push_back({"X-API-Key", std::move(key)});
  request.headers.push_back({"Cartesia-Version", std::move(api_version)});
  auto body = co_await fetch(std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  // Unlike the ElevenLabs reader, this one reports its own errors, so no parse is needed
  // beforehand.
  auto voices = read_cartesia_voice(*body);
  if (!voices) co_return std::unexpected(ProviderError::protocol(std::move(voices.error())));
  std::vector<VoiceEntry> out;
  out.reserve(voices->size());
  for (const V& voice : *voices)
    out.push_back(cartesia_voice_entry(voice));
  co_return out;
}

// The strings are taken by value, so they stay alive in the coroutine while it is suspended.
boost::asio::awaitable<ProviderResult<std::vector<std::uint8_t>>> render_voice_preview(
    VoiceService service, std::string key, std::string base_url, std::string voice,
    std::string line) {
  ProviderResult<std::vector<std::uint8_t>> rendered;
  if (service == VoiceService::elevenlabs) {
    if (blank(key)) co_return std::unexpected(ProviderError::missing_key("elevenlabs"));
    ElevenLabsConfig config;
    config.key = std::move(key);
    config.model = "eleven_v3";
    config.base_url = std::move(base_url);
    config.sample_rate = 24000;
    config.stability = 0.5f;
    config.similarity_boost = 0.8f;
    config.style = 0.2f;
    ElevenLabsTransport transport;
    // The limit has to be set on each speaker's own settings, since a preview doesn't pass through
    // fetch.
    transport.http.timeout = kVoiceRequestLimit;
    ElevenLabsSpeaker speaker(std::move(config), std::move(transport));
    // Awaited inside the block because speaker ends with it; rendered is declared outside to carry
    // the result to the shared error step.
    rendered = co_await speaker.render(voice, line);
  } else {
    // A failure to make the configuration is returned before a speaker exists, so nothing is sent.
    auto config = cartesia_config_new(key);
    if (!config) co_return std::unexpected(std::move(config.error()));
    config->bytes_url = std::move(base_url);
    config->render_timeout = kVoiceRequestLimit;
    CartesiaSpeaker speaker(std::move(*config));
    rendered = co_await speaker.render(voice, line);
  }
  // The speakers make their own errors, so their status bodies are shortened here.
  if (!rendered) co_return std::unexpected(quoted_briefly(std::move(rendered.error())));
  co_return std::move(*rendered);
}

}  // namespace kestrelon
