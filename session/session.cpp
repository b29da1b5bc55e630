#include "session/session.hpp"

#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>

#include "session/session_log.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

struct ErrorText {
  std::string operator()(const ContentError& e) const { return format_content_error(e); }
  std::string operator()(const AudioError& e) const { return audio_error_display(e); }
  std::string operator()(const ProviderError& e) const { return e.text(); }
  std::string operator()(const NoWriterError&) const {
    return "no writer configured (add an API key in Settings)";
  }
  std::string operator()(const NoSpeakerError&) const {
    return "no speaker configured (add an API key in Settings)";
  }
  std::string operator()(const NoVoiceError& e) const {
    return "persona '" + e.persona_id + "' has no voice bound for the active speaker";
  }
  std::string operator()(const MessageError& e) const { return e.text; }
};

SessionOptions filled(SessionOptions options) {
  if (!options.blocking) options.blocking = std::make_shared<BlockingPool>(4);
  if (options.clock == nullptr) options.clock = &system_clock();
  if (!options.open_output_stream) {
    options.open_output_stream = [](std::string_view device, float seconds) {
      return open_output_stream(device, seconds);
    };
  }
  return options;
}

}  // namespace

std::string SessionError::text() const {
  return std::visit(ErrorText{}, value);
}

std::string format_session_error(const SessionError& e) {
  return e.text();
}

Session::Session(std::vector<std::filesystem::path> roots, ContentSet loaded,
                 SessionSettings initial, SessionOptions options)
    : content_roots(std::move(roots)),
      executor(options.executor),
      blocking(options.blocking),
      clock(*options.clock),
      hooks(std::move(options.hooks)),
      output_opener(std::move(options.open_output_stream)),
      stingers(std::make_shared<StingerLibrary>(*options.clock)),
      content(std::move(loaded)),
      settings(initial),
      director(Director(initial.chattiness, *options.clock)),
      wake(options.executor) {}

std::expected<std::shared_ptr<Session>, ContentError> session_new(
    std::vector<std::filesystem::path> content_roots, SessionSettings settings,
    SessionOptions options) {
  auto loaded = load_content(content_roots);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  ContentSet content = std::move(*loaded);
  // An id the content lacks is corrected to the first loaded one, not reported; with
  // nothing loaded it stays, and the first use reports it.
  if (!content.personas.contains(settings.persona_id) && !content.personas.empty())
    settings.persona_id = content.personas.begin()->first;
  if (!content.presets.contains(settings.preset_id) && !content.presets.empty())
    settings.preset_id = content.presets.begin()->first;
  return std::make_shared<Session>(std::move(content_roots), std::move(content),
                                   std::move(settings), filled(std::move(options)));
}

void session_start(const std::shared_ptr<Session>& session) {
  if (session->started.exchange(true)) return;
  emit(*session, activity_entry_from_str(ActivityKind::status, "Session started"));
  // On a strand of its own: the loop races its waits against each other, and the loser's
  // cancellation must not run on one thread while its completion runs on another.
  asio::co_spawn(asio::make_strand(session->executor), session_main_loop(session), asio::detached);
}

ContentReadGuard content_read(const Session& session) {
  std::shared_lock lock(session.content.mutex());
  return ContentReadGuard{std::move(lock), session.content.unsafe_ref()};
}

SessionSettings settings_snapshot(const Session& session) {
  return session.settings.get();
}

void emit(Session& session, ActivityEntry entry) {
  session.activity.emit(std::move(entry));
}

std::vector<ActivityEntry> recent_entries(const Session& session, std::size_t count) {
  return session.activity.recent(count);
}

ActivityLog::Receiver subscribe_activity(Session& session,
                                         const boost::asio::any_io_executor& executor) {
  return session.activity.subscribe(executor);
}

ActivityLog::Opened open_activity(Session& session, std::size_t count,
                                  const boost::asio::any_io_executor& executor) {
  return session.activity.open(count, executor);
}

}  // namespace kestrelon
