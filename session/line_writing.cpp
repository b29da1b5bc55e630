/*
 * Builds the writer's request for one spoken line and takes an audition from persona sheet to
 * sound. An audition passes its checks of sheet, providers, preset and voice before the first
 * `co_await`, so none of these failures costs a call to the writer. It then gets its request from
 * `line_write_request`, gathers the answer through `write_whole_reply`, and renders and plays the
 * cleaned line.
 */
#include "session/line_writing.hpp"

#include <utility>

#include "core/activity.hpp"
#include "core/persona_rules.hpp"
#include "core/prompt.hpp"
#include "providers/delivery_tags.hpp"
#include "session/playback.hpp"
#include "session/session_text.hpp"

namespace kestrelon {

namespace {

constexpr std::uint16_t kLineWords = 30;
constexpr std::uint32_t kLineMaxTokens = 96;
constexpr float kDefaultTemperature = 0.9f;

}  // namespace

WriteRequest line_write_request(const SessionSettings& settings, const Persona& persona,
                                const GamePreset& preset, std::string user_prompt) {
  PromptOptions options;
  options.situations = settings.situations;
  options.word_limit = kLineWords;
  options.vibe = settings.vibe;
  options.family_safe = settings.family_safe;
  WriteRequest request;
  request.system = build_system_prompt(options, persona, preset);
  request.user = std::move(user_prompt);
  request.max_tokens = kLineMaxTokens;
  request.temperature = persona.temperature.value_or(kDefaultTemperature);
  return request;
}

boost::asio::awaitable<ProviderResult<std::string>> write_whole_reply(Writer& writer,
                                                                      WriteRequest request) {
  auto stream = co_await writer.write(std::move(request));
  if (!stream) co_return std::unexpected(std::move(stream.error()));
  std::string text;
  for (;;) {
    auto item = co_await (*stream)->next();
    // An empty item is the normal end of the stream; an item holding an error drops the text
    // gathered so far.
    if (!item) break;
    if (!*item) co_return std::unexpected(std::move(item->error()));
    text += **item;
  }
  co_return text;
}

boost::asio::awaitable<SessionResult<std::optional<std::string>>> audition_line(
    std::shared_ptr<Session> session, Persona sheet, std::string situation) {
  const Persona persona = normalize_persona(std::move(sheet));
  if (auto guarded = impersonation_guard(persona); !guarded)
    co_return std::unexpected(SessionError::content(guarded.error()));
  // The shared pointers keep both providers alive across the waits below, even if the session is
  // given others meanwhile.
  std::shared_ptr<Writer> writer = session->providers.writer.get();
  if (!writer) co_return std::unexpected(missing_writer(*session));
  std::shared_ptr<Speaker> speaker = session->providers.speaker.get();
  if (!speaker) co_return std::unexpected(missing_speaker(*session));
  const SessionSettings settings = settings_snapshot(*session);

  WriteRequest request;
  {
    // Confined to this block so that the active preset is let go before the writer is awaited; the
    // request is all that remains of it.
    auto active = active_preset(*session, settings);
    if (!active) co_return std::unexpected(SessionError::content(active.error()));
    request =
        line_write_request(settings, persona, active->preset, build_user_prompt(situation, {}, {}));
  }
  auto voice = voice_for_persona(settings, persona, speaker->name());
  if (!voice) co_return std::unexpected(SessionError::no_voice(persona.id));

  auto reply = co_await write_whole_reply(*writer, std::move(request));
  if (!reply) co_return std::unexpected(SessionError::provider(std::move(reply.error())));
  std::optional<std::string> line = clean_reply(*reply);
  // The marker is looked for in the raw reply, not the cleaned line. Passing is a success with no
  // value, so callers must test for both.
  if (!line || line->empty() || contains_skip(*reply)) co_return std::optional<std::string>();

  ActivityEntry entry = activity_entry_new(ActivityKind::line, *line);
  entry.caption = strip_tags(*line);
  entry.persona_id = persona.id;
  // Published before rendering, so the text stays visible even if the speaker then fails.
  emit(*session, std::move(entry));

  // The speaker gets the line with its delivery tags; only the caption has them removed.
  auto wav = co_await speaker->render(*voice, *line);
  if (!wav) co_return std::unexpected(SessionError::provider(std::move(wav.error())));
  auto played = co_await play_wav(session, std::move(*wav));
  if (!played) co_return std::unexpected(std::move(played.error()));
  co_return line;
}

}  // namespace kestrelon
