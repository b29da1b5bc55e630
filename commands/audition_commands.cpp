#include "commands/audition_commands.hpp"

#include <optional>
#include <string>
#include <utility>

#include "core/activity.hpp"
#include "core/content.hpp"
#include "core/content_store.hpp"
#include "core/persona_rules.hpp"
#include "core/prompt.hpp"
#include "providers/delivery_tags.hpp"
#include "session/playback.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

namespace {

std::unexpected<std::string> failed(const SessionError& e) {
  return std::unexpected(format_session_error(e));
}

}  // namespace

boost::asio::awaitable<Reply> audition_persona(std::shared_ptr<AppState> state, Args args) {
  auto sheet = args.record<Persona>("persona");
  if (!sheet) co_return std::unexpected(std::move(sheet.error()));
  auto situation = args.text("situation");
  if (!situation) co_return std::unexpected(std::move(situation.error()));
  const std::shared_ptr<Session> session = state->session;

  const Persona persona = normalize_persona(std::move(*sheet));
  if (auto guarded = impersonation_guard(persona); !guarded)
    co_return failed(SessionError::content(guarded.error()));
  std::shared_ptr<Writer> writer = session->writer.get();
  if (!writer) co_return failed(SessionError::no_writer());
  std::shared_ptr<Speaker> speaker = session->speaker.get();
  if (!speaker) co_return failed(SessionError::no_speaker());
  const SessionSettings settings = settings_snapshot(*session);

  WriteRequest request;
  {
    ContentReadGuard guard = content_read(*session);
    auto preset = find_preset(guard.content, settings.preset_id);
    if (!preset) co_return failed(SessionError::content(preset.error()));
    PromptOptions options;
    options.situations = settings.situations;
    options.vibe = settings.vibe;
    options.family_safe = settings.family_safe;
    options.word_limit = kAuditionWords;
    request.system = build_system_prompt(options, persona, **preset);
  }
  request.user = build_user_prompt(*situation, {}, {});
  request.max_tokens = kAuditionMaxTokens;
  request.temperature = persona.temperature.value_or(kAuditionTemperature);
  auto voice = voice_for_persona(settings, persona, speaker->name());
  if (!voice) co_return failed(SessionError::no_voice(persona.id));

  auto stream = co_await writer->write(std::move(request));
  if (!stream) co_return failed(SessionError::provider(std::move(stream.error())));
  std::string reply;
  while (auto piece = co_await (*stream)->next()) {
    if (!*piece) co_return failed(SessionError::provider(std::move(piece->error())));
    reply += **piece;
  }
  stream->reset();
  const std::optional<std::string> line = clean_reply(reply);
  if (!line || line->empty() || contains_skip(reply))
    co_return std::unexpected(std::string(kAuditionSkipped));

  ActivityEntry entry = activity_entry_new(ActivityKind::line, *line);
  entry.caption = strip_tags(*line);
  entry.persona_id = persona.id;
  emit(*session, std::move(entry));

  auto wav = co_await speaker->render(*voice, *line);
  if (!wav) co_return failed(SessionError::provider(std::move(wav.error())));
  auto played = co_await play_wav(session, std::move(*wav));
  if (!played) co_return failed(played.error());
  co_return json::Value(*line);
}

}  // namespace kestrelon::commands
