/*
 * Builds the JSON texts sent to the hosted service and turns its replies into values or
 * ProviderErrors. Replies are parsed into small private records, whose Record specializations say
 * which keys must be present; the functions then choose a result from the parsed fields. The
 * readers treat broken text differently: a write event that does not parse is dropped, a speech
 * message that does not parse becomes a Protocol error, and a refusal body that does not parse is
 * judged by its status.
 */
#include "providers/hosted_messages.hpp"

#include <cmath>
#include <cstdlib>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// Both fields are required, so a refusal with a code but no message does not parse and
// map_relay_error falls back to the status and the raw body.
struct ErrInner {
  std::string code;
  std::string message;
};
struct ErrBody {
  ErrInner error;
};
// Each key may be absent, so {} parses and gives no item.
struct WriteEvent {
  std::optional<std::string> text;
  bool done = false;
  std::optional<std::string> error;
};
// One record for all text messages of the speech socket: type decides which of the optional fields
// is looked at.
struct HostedServerMsg {
  std::string type;
  std::optional<std::uint32_t> sample_rate;
  std::optional<std::string> message;
};

}  // namespace

// The specializations stand outside the unnamed namespace because C++ wants them in a namespace
// that encloses the template, and before the first from_text that needs them.
template <>
struct json::Record<ErrInner> {
  static constexpr std::string_view name = "ErrInner";
  static constexpr auto fields = std::tuple{json::required("code", &ErrInner::code),
                                            json::required("message", &ErrInner::message)};
};
template <>
struct json::Record<ErrBody> {
  static constexpr std::string_view name = "ErrBody";
  static constexpr auto fields = std::tuple{json::required("error", &ErrBody::error)};
};
template <>
struct json::Record<WriteEvent> {
  static constexpr std::string_view name = "WriteEvent";
  static constexpr auto fields = std::tuple{json::optional("text", &WriteEvent::text),
                                            json::defaulted("done", &WriteEvent::done),
                                            json::optional("error", &WriteEvent::error)};
};
template <>
struct json::Record<HostedServerMsg> {
  static constexpr std::string_view name = "ServerMsg";
  static constexpr auto fields =
      std::tuple{json::required("type", &HostedServerMsg::type),
                 json::optional("sample_rate", &HostedServerMsg::sample_rate),
                 json::optional("message", &HostedServerMsg::message)};
};

std::string relay_base_url_from(std::optional<std::string_view> env_value) {
  // A value that is not valid UTF-8 counts as unset; it is not repaired.
  if (env_value && json::is_valid_utf8(*env_value)) {
    std::string_view v = utf8::trim(*env_value);
    while (!v.empty() && v.back() == '/')
      v.remove_suffix(1);
    if (!v.empty()) return std::string(v);
  }
  return std::string(kRelayDefaultBaseUrl);
}

std::string relay_base_url() {
  const char* v = std::getenv("KESTRELON_RELAY_URL");
  // getenv gives null for an unset variable, and a string_view must not be built from null.
  return relay_base_url_from(v ? std::optional<std::string_view>(v) : std::nullopt);
}

ProviderError map_relay_error(std::uint16_t status, std::string_view body) {
  // The body is tried before the status, so a 503 with a well-formed error keeps its own message,
  // and the code "unauthorized" means a missing key under a 403 as well as a 401.
  if (auto err = json::from_text<ErrBody>(body)) {
    if (err->error.code == "unauthorized") return ProviderError::missing_key("kestrelon account");
    return ProviderError::status_error(status, std::move(err->error.message));
  }
  if (status == 502 || status == 503 || status == 504) {
    return ProviderError::status_error(status, std::string(kRelayUnreachable));
  }
  // Repaired before the cut, because first_chars counts characters, not bytes: 250 two-byte
  // letters are cut to 200, which is 400 bytes.
  const std::string repaired = json::repair_utf8(body);
  return ProviderError::status_error(status, std::string(utf8::first_chars(repaired, 200)));
}

std::string hosted_write_body(const WriteRequest& request) {
  json::Object o;
  o.set("max_tokens", json::Value(request.max_tokens));
  o.set("system", json::Value(request.system));
  // JSON has no NaN or infinity, so such a temperature is written as null.
  o.set("temperature",
        std::isfinite(request.temperature) ? json::Value(request.temperature) : json::Value());
  o.set("user", json::Value(request.user));
  return json::write(json::Value(std::move(o)));
}

// The order of the checks matters: done wins over error, and error over text, so
// {"done":true,"error":"x"} gives nothing. The caller also gets nothing for broken JSON and cannot
// tell the two apart. An empty text is still an item.
std::optional<ProviderResult<std::string>> hosted_event_item(std::string_view data) {
  auto event = json::from_text<WriteEvent>(data);
  if (!event || event->done) return std::nullopt;
  if (event->error) {
    return ProviderResult<std::string>(std::unexpected(ProviderError::protocol(*event->error)));
  }
  if (event->text) return ProviderResult<std::string>(std::move(*event->text));
  return std::nullopt;
}

std::string hosted_begin_message(std::string_view voice) {
  json::Object o;
  o.set("type", json::Value("begin"));
  o.set("voice", json::Value(voice));
  return json::write(json::Value(std::move(o)));
}

std::string hosted_text_message(std::string_view text) {
  json::Object o;
  o.set("text", json::Value(text));
  o.set("type", json::Value("text"));
  return json::write(json::Value(std::move(o)));
}

std::string hosted_render_body(std::string_view voice, std::string_view text) {
  json::Object o;
  o.set("text", json::Value(text));
  o.set("voice", json::Value(voice));
  return json::write(json::Value(std::move(o)));
}

namespace {
ProviderError map_speak_error(const HostedServerMsg& msg) {
  return ProviderError::protocol(msg.message.value_or("relay error"));
}
}  // namespace

// An unknown type gives monostate, which lets the caller go on waiting. A "ready" without a sample
// rate means 24000, the same figure as HostedSpeaker::sample_rate().
std::variant<std::monostate, HostedReady, ProviderError> hosted_read_ready(std::string_view text) {
  auto msg = json::from_text<HostedServerMsg>(text);
  if (!msg) return ProviderError::protocol(msg.error().text());
  if (msg->type == "ready") return HostedReady{msg->sample_rate.value_or(24000)};
  if (msg->type == "error") return map_speak_error(*msg);
  return std::monostate{};
}

// The last argument of each outcome says whether the audio ends here. "done" and "error" end it; a
// message that does not parse is reported but leaves the stream open. "done" carries an empty
// chunk marked as final, so the reader sees the end at the utterance's own rate.
FrameOutcome hosted_read_frame(std::string_view text, std::uint32_t sample_rate) {
  auto msg = json::from_text<HostedServerMsg>(text);
  if (!msg) return FrameOutcome::fail(ProviderError::protocol(msg.error().text()), false);
  if (msg->type == "done") return FrameOutcome::audio(AudioChunk{{}, sample_rate, true}, true);
  if (msg->type == "error") return FrameOutcome::fail(map_speak_error(*msg), true);
  return FrameOutcome::skip();
}

}  // namespace kestrelon
