// The live session: the one shared record of the running co-host and its operations.
//
// The desktop shell builds it once with session_new and starts it once with
// session_start; the UI commands, the local HTTP API, the session's own tasks and the
// listener and adapter threads share it through std::shared_ptr. Nobody talks to it
// through a queue: every operation takes the locks it needs, changes what it must, and
// either wakes the main loop (`loop.wake`) or leaves it a one-shot request in
// `loop.flags` (session/session_loop.hpp).
//
// Thread safety: every operation below may be called from any thread unless it says
// otherwise. Each lock is held only for a short copy or update and never across an
// await or a provider call. Each feature's header describes its own locks; where two
// are held together, an earlier row comes first:
//   record    settings, director, stats.lines
//   providers providers.writer, .speaker, .transcriber, each alone
//                                              session/provider_port.hpp
//   output    output.stream, output.request (output.health alone)
//                                              session/output_port.hpp
//   stingers  stingers.root, .renders, each alone
//                                              session/stinger_port.hpp
//   OBS       obs.link                         session/obs_port.hpp
//   viewer    viewer.relays                    session/viewer_port.hpp
//   clips     clips.config, bed.running, bed.error, clips.candidates (bed.lost alone)
//                                              session/clip_config.hpp, clip_bed.hpp
//   mic       mic                              session/listen/mic_state.hpp
//   games     each game feed's state alone     session/game_state.hpp
// The content is an immutable snapshot: `content.current` is held only to copy the
// pointer, `content.persona_writes` only for one file's write (session/content_port.hpp).
// The activity history mutex is innermost: emit() may be called under any of these.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/audio_error.hpp"
#include "audio/output.hpp"
#include "audio/stingers.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/content.hpp"
#include "core/content_store.hpp"
#include "core/director.hpp"
#include "core/enums.hpp"
#include "core/guarded.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "core/stinger_set.hpp"
#include "core/task_set.hpp"
#include "core/wake.hpp"
#include "providers/provider.hpp"
#include "session/activity_log.hpp"
#include "session/clip_bed.hpp"
#include "session/clip_config.hpp"
#include "session/content_port.hpp"
#include "session/game_state.hpp"
#include "session/listen/mic_state.hpp"
#include "session/obs_port.hpp"
#include "session/output_port.hpp"
#include "session/provider_port.hpp"
#include "session/session_hooks.hpp"
#include "session/session_loop.hpp"
#include "session/stinger_port.hpp"
#include "session/viewer_port.hpp"

namespace kestrelon {

// ---------------------------------------------------------------------------------------
// Errors

struct NoWriterError {};
struct NoSpeakerError {};
struct NoVoiceError {
  std::string persona_id;
};
struct MessageError {
  std::string text;
};
// A failure whose own entry has already been published (the output's loss), or that
// needs none: the main loop publishes no second entry for it.
struct ReportedError {
  std::string text;
};

// The error of session operations. text() is what error entries, command errors and
// HTTP error bodies show.
struct SessionError {
  std::variant<ContentError, AudioError, ProviderError, NoWriterError, NoSpeakerError, NoVoiceError,
               MessageError, ReportedError>
      value;

  static SessionError content(ContentError e) { return {std::move(e)}; }
  static SessionError audio(AudioError e) { return {std::move(e)}; }
  static SessionError provider(ProviderError e) { return {std::move(e)}; }
  static SessionError no_writer() { return {NoWriterError{}}; }
  static SessionError no_speaker() { return {NoSpeakerError{}}; }
  static SessionError no_voice(std::string persona_id) {
    return {NoVoiceError{std::move(persona_id)}};
  }
  static SessionError message(std::string text) { return {MessageError{std::move(text)}}; }
  static SessionError reported(std::string text) { return {ReportedError{std::move(text)}}; }
  bool already_reported() const { return std::holds_alternative<ReportedError>(value); }

  std::string text() const;
};

std::string format_session_error(const SessionError& e);

template <class T>
using SessionResult = std::expected<T, SessionError>;

// ---------------------------------------------------------------------------------------
// Record

struct LineStats {
  std::optional<std::uint32_t> last_ttfa_ms;
  std::uint64_t lines_spoken = 0;
};

// What the status shows of the lines spoken and of what the microphone heard.
// Thread safety: `lines` has its own lock, held only for a copy or one update; `heard` is
// an atomic.
struct SessionStats {
  Guarded<LineStats> lines;
  // Utterances the transcriber turned into text.
  std::atomic<std::uint64_t> heard{0};
};

struct SessionOptions {
  // The runtime the main loop and the session's tasks run on.
  boost::asio::any_io_executor executor;
  // Blocking work (pushing speech, playing stingers, waiting for the output to drain).
  std::shared_ptr<BlockingPool> blocking;
  // Time of the main loop's waits, the mute and the line timings.
  const Clock* clock = &system_clock();
  SessionHooks hooks;
  // The audio engine's device layer when empty; tests put a fake device here.
  OutputOpener open_output_stream;
};

// What the session runs on: its options with the defaults filled in.
// Thread safety: fixed at construction, read from any thread without a lock.
struct SessionRuntime {
  boost::asio::any_io_executor executor;
  std::shared_ptr<BlockingPool> blocking;
  const Clock& clock;
  SessionHooks hooks;
  OutputOpener output_opener;
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(std::vector<std::filesystem::path> roots, ContentSet content, SessionSettings settings,
          SessionOptions options);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const SessionRuntime runtime;
  ActivityLog activity;

  ContentPort content;
  RwSlot<SessionSettings> settings;
  Guarded<Director> director;
  SessionStats stats;

  ProviderPort providers;
  OutputPort output;
  StingerPort stingers;
  ObsPort obs;
  Guarded<std::optional<MicRuntime>> mic;
  ViewerPort viewer;
  ClipPort clips;
  ClipBedSlot bed;
  // One state per game feed of the hooks.
  GameStates games;

  SessionLoop loop;
};

// ---------------------------------------------------------------------------------------
// Lifecycle and small readers

// Loads the content from the roots (built-in first, user last) and builds the session;
// an unknown persona or preset id is replaced by the smallest loaded one, which an
// `error` entry names beside it when a file of that kind was passed over.
std::expected<std::shared_ptr<Session>, ContentError> session_new(
    std::vector<std::filesystem::path> content_roots, SessionSettings settings,
    SessionOptions options);

// Publishes "Session started" and spawns the main loop on the session's executor. Only
// the first call does anything. A main loop that fails is logged, reported as an `error`
// entry and started again.
void session_start(const std::shared_ptr<Session>& session);

// Stops every task and thread of the session, in this order (after asking long blocking
// work such as a clip export's ffmpeg to end): the main loop, the OBS task,
// the viewer relay, the microphone listener, the session's other tasks, the clip bed,
// the output.
// Blocks: call it from a thread that is not one of the runtime's (the program's Quit).
// Nothing is started again afterwards.
void session_stop(const std::shared_ptr<Session>& session);

// Runs the task as one of the session's own; an exception out of it is logged and
// published as an `error` entry "{what}: {text}". False when the session is stopping.
bool spawn_session_task(const std::shared_ptr<Session>& session, std::string what,
                        boost::asio::awaitable<void> task);

// Logs a failure that is otherwise only dropped, with what failed.
void log_dropped_failure(std::string_view what, std::exception_ptr failure);

ContentSnapshot content_snapshot(const Session& session);

// The preset the settings name, with the snapshot that holds it: `preset` stays valid as
// long as the record does.
struct ActivePreset {
  ContentSnapshot content;
  const GamePreset& preset;
};
// By the current settings, or by a copy the caller took (a line's own).
std::expected<ActivePreset, ContentError> active_preset(const Session& session);
std::expected<ActivePreset, ContentError> active_preset(const Session& session,
                                                        const SessionSettings& settings);

SessionSettings settings_snapshot(const Session& session);

// ---------------------------------------------------------------------------------------
// Activity

void emit(Session& session, ActivityEntry entry);
std::vector<ActivityEntry> recent_entries(const Session& session, std::size_t count);
ActivityLog::Receiver subscribe_activity(Session& session,
                                         const boost::asio::any_io_executor& executor);
// The last `count` entries and a subscription to every later one, with no entry lost or
// doubled between the two.
ActivityLog::Opened open_activity(Session& session, std::size_t count,
                                  const boost::asio::any_io_executor& executor);

// ---------------------------------------------------------------------------------------
// Settings and provider slots

SessionResult<void> update_settings(Session& session, SessionSettings settings);
SessionResult<AudioStatus> open_output(Session& session);
// The open output when it is well; else the output opened again (a failed stream is
// dropped first, with one `error` entry for the loss). While a lost output cannot be
// opened, tries are spaced out from 1 s doubling to 30 s, and the failure is a
// ReportedError. Blocks: call it on the blocking pool.
SessionResult<std::shared_ptr<OutputStream>> usable_output(Session& session);
// Takes a failed stream out of the output slot and publishes the loss once: "Audio:
// output lost: {}"; the error is then a ReportedError. A stream that another had already
// replaced in the slot changes nothing: while the output is well, the error is the
// stream's own Audio error, for its holder alone.
SessionError drop_failed_output(Session& session, const std::shared_ptr<OutputStream>& failed);
void set_writer(Session& session, std::shared_ptr<Writer> writer);
void set_speaker(Session& session, std::shared_ptr<Speaker> speaker);
void set_transcriber(Session& session, std::shared_ptr<Transcriber> transcriber);

// The error of a line, an audition or a set's render that found no writer or no speaker:
// the role is not configured, the keys to build it with are still being read, or the
// keyring could not tell whether they are stored.
SessionError missing_writer(const Session& session);
SessionError missing_speaker(const Session& session);

void apply_obs(Session& session);
// The output gain of a 0-100 volume setting (above 100 counts as 100).
float volume_gain(std::uint8_t volume);

// ---------------------------------------------------------------------------------------
// Status

SessionStatus status_snapshot(Session& session);
ClipsStatus clips_status(Session& session);
// A copy of the game's state without its baseline; none for a game without a feed.
std::optional<GsiState> gsi_status(const Session& session, std::string_view game);

// ---------------------------------------------------------------------------------------
// Moments and mute

// A moment with the event definitions it was built against; `events` lives in `content`.
struct BuiltMoment {
  MomentItem item;
  ContentSnapshot content;
  const EventDefs& events;
};
SessionResult<BuiltMoment> build_moment_item(Session& session, TriggerSource source,
                                             std::string_view event_id,
                                             std::optional<std::string> context,
                                             std::optional<Priority> priority);
SessionResult<void> push_event(Session& session, TriggerSource source, std::string_view event_id,
                               std::optional<std::string> context,
                               std::optional<Priority> priority);
// True when the text became a moment.
SessionResult<bool> handle_heard_text(Session& session, std::string_view text);
// Any number of seconds; a mute too long for the clock lasts until unmute.
void mute_for(Session& session, std::uint64_t seconds);
void unmute(Session& session);
// Hands a game-state post to its game's feed, whose state it updates: the number of
// moments it produced while the feed's adapter is enabled, else 0 (the moments are
// dropped); 0 too for a game without a feed. A moment that cannot be queued is reported
// as an `error` entry.
std::uint64_t handle_game_state(Session& session, std::string_view game,
                                const json::Value& document);

// ---------------------------------------------------------------------------------------
// Main loop and lines

boost::asio::awaitable<void> session_main_loop(std::shared_ptr<Session> session);

std::optional<std::string> set_key_text(const std::optional<SetKey>& key);
std::optional<std::string> loaded_set_key(const std::optional<std::string>& text,
                                          const Session& session);
std::optional<std::filesystem::path> stinger_root(const Session& session);
// Sets the stinger library folder, kept in stinger_root_form; none switches stingers off.
void set_stinger_root(Session& session, std::optional<std::filesystem::path> root);
std::optional<SetKey> current_set_key(const Session& session);
// The key of the current setup spoken by this speaker (a line's own, taken at its start).
std::optional<SetKey> current_set_key(const Session& session, const Speaker& speaker);

struct LineSpoken {
  std::string text;
  double audio_seconds = 0;
};
struct LineSkipped {};
using LineOutcome = std::variant<LineSpoken, LineSkipped, SessionError>;

boost::asio::awaitable<LineOutcome> speak_line(std::shared_ptr<Session> session,
                                               MomentBatch::Batch batch, bool urgent);
std::optional<std::string> voice_for_persona(const SessionSettings& settings,
                                             const Persona& persona, std::string_view speaker_name);
std::string viewer_paid_suffix(std::string user_prompt);

// ---------------------------------------------------------------------------------------
// Persona files (block the caller for file I/O)

SessionResult<Persona> write_persona_file(Session& session, Persona persona);
SessionResult<void> remove_persona_file(Session& session, std::string_view persona_id);
// The active persona and preset whose file went bad since the last load keep their last
// good copies in the new content (the file is still reported as passed over).
std::expected<void, ContentError> reload_content(Session& session);
// Logs each file of the user root that `content` passed over and reports it as an `error`
// entry; one that `before` already passed over for the same reason is not reported again.
void report_skipped_content(Session& session, const ContentSet& content,
                            const ContentSet* before = nullptr);

}  // namespace kestrelon
