#include "shell/program.hpp"

#include <algorithm>
#include <chrono>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "core/blocking_pool.hpp"
#include "core/durable_file.hpp"
#include "core/json_record.hpp"
#include "core/start_trace.hpp"
#include "core/task_set.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"
#include "shell/api_token.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/hotkeys/hotkeys_file.hpp"
#include "shell/keys/keyring_follow.hpp"
#include "shell/session_parts.hpp"
#include "shell/settings_file.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::chrono::milliseconds kBlockingJoinLimit{5000};
// The key commands, the first read and the providers' build while the keyring has not
// answered: enough that a pending unlock and a slow read leave room for more.
constexpr std::size_t kKeyLaneThreads = 4;
constexpr std::chrono::milliseconds kHandedOverLimit{2000};
// The hotkey daemon is killed at the stop, so its supervisor ends at once.
constexpr std::chrono::milliseconds kHotkeySupervisorLimit{2000};
// The program's own tasks end with what they wait on (the API's listener, the session's
// activity log) or are cancelled; a command's task may still wait on blocking work.
constexpr std::chrono::milliseconds kTaskStopLimit{2000};
// Deep enough for a stinger set's files
// (stingers/<provider>/<voice>/<persona>/<preset>/<moment>/<file>).
constexpr int kTemporaryDepth = 6;

// Hands every entry of the session's activity broadcast on, in order; a lag skips what
// was missed, and the end of the broadcast ends the task.
asio::awaitable<void> forward_activity(std::function<void(const ActivityEntry&)> on_entry,
                                       ActivityLog::Receiver receiver) {
  using K = ActivityLog::Channel::Received::Kind;
  for (;;) {
    auto got = co_await receiver.recv();
    if (got.kind == K::value) {
      on_entry(*got.value);
    } else if (got.kind != K::lagged) {
      co_return;
    }
  }
}

asio::awaitable<void> serve_local_api(std::shared_ptr<ApiServer> server) {
  auto served = co_await server->serve();
  if (!served) shell_log().error("local API failed error={}", served.error().message());
}

// Waits, within the limit, until the runtime has taken up what this thread handed to it
// so far (the runtime takes it in order).
void run_handed_over(asio::io_context& io, std::chrono::milliseconds limit) {
  auto reached = std::make_shared<std::promise<void>>();
  std::future<void> done = reached->get_future();
  asio::post(io, [reached] { reached->set_value(); });
  if (done.wait_for(limit) != std::future_status::ready)
    shell_log().warn("runtime still busy at exit limit_ms={}", limit.count());
}

// Waits until the keyring's first read, asked at `asked`, has answered or `limit` has
// passed since; true when it answered.
bool keyring_answered(const KeyStore& keys, std::chrono::steady_clock::time_point asked,
                      std::chrono::milliseconds limit) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      asked + limit - std::chrono::steady_clock::now());
  return keys.wait_first_read(std::max(left, std::chrono::milliseconds(0)));
}

fs::path token_file_of(const ProgramOptions& options) {
  if (!options.token_file.empty()) return options.token_file;
  std::optional<fs::path> dir = options.folder.data_dir();
  if (!dir) dir = private_runtime_folder();
  return dir ? *dir / kApiTokenFile : fs::path();
}

}  // namespace

struct RunningProgram::Impl {
  // One thread at a time waits for the runtime's sockets and timers and runs what it
  // wakes for, handing nothing to a sleeping thread: at rest each turn of the session's
  // loop then wakes one thread, not two. The other threads take the work that other
  // threads (the blocking pool, the window, the audio) hand to the runtime. Handlers
  // are short (blocking work goes to the blocking pool), so none waits long behind one.
  asio::io_context io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;
  std::shared_ptr<BlockingPool> blocking;
  std::shared_ptr<BlockingPool> key_lane;
  // Reads the keyring again while it cannot tell what it holds; the watch tells it of a
  // keyring that comes back.
  std::shared_ptr<KeyringFollower> keyring;
  std::unique_ptr<CredentialWatch> keyring_watch;
  std::shared_ptr<ApiServer> api;
  // The API's serve loop, the activity forwarder and the commands' tasks.
  std::shared_ptr<TaskSet> tasks;
  std::shared_ptr<AppState> state;
  bool stopped = false;
};

RunningProgram::RunningProgram(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

RunningProgram::~RunningProgram() {
  stop_program(*this);
}

asio::any_io_executor RunningProgram::executor() const {
  return impl_->io.get_executor();
}

const std::shared_ptr<BlockingPool>& RunningProgram::blocking() const {
  return impl_->blocking;
}

const std::shared_ptr<AppState>& RunningProgram::state() const {
  return impl_->state;
}

std::expected<std::unique_ptr<RunningProgram>, std::string> start_program(ProgramOptions options) {
  auto program = std::make_unique<RunningProgram>(std::make_unique<RunningProgram::Impl>());
  RunningProgram::Impl& p = *program->impl_;
  asio::io_context& io = p.io;
  p.work.emplace(asio::make_work_guard(io));
  const unsigned threads = options.threads != 0
                               ? options.threads
                               : std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < threads; ++i)
    p.threads.emplace_back([&io] { io.run(); });
  p.blocking = std::make_shared<BlockingPool>(4);
  p.key_lane = std::make_shared<BlockingPool>(kKeyLaneThreads);
  p.tasks = std::make_shared<TaskSet>(io.get_executor());
  start_trace_mark("runtime started");
  std::function<void(std::string_view, json::Written)> emit = std::move(options.emit);
  if (!emit) emit = [](std::string_view, json::Written) {};
  // Followed from before its first read, which wakes the follower when it ends; a read
  // that changes what is known of the keys tells the page to ask for them again.
  KeyringFollowOptions follow;
  follow.keys = options.keys;
  follow.key_lane = p.key_lane;
  follow.changed = [emit] { emit("keys_changed", json::Written(json::Value())); };
  p.keyring = KeyringFollower::create(io.get_executor(), std::move(follow));
  p.tasks->spawn(follow_keyring(p.keyring));
  p.keyring_watch = options.keys.watch_returns([weak = std::weak_ptr<KeyringFollower>(p.keyring)] {
    if (const std::shared_ptr<KeyringFollower> follower = weak.lock()) follower->returned();
  });
  // The keyring's one read starts now, beside the rest of the start: the providers then
  // wait only for what is left of it.
  const auto keyring_asked = std::chrono::steady_clock::now();
  asio::post(p.key_lane->executor(), [keys = options.keys] {
    (void)keys.snapshot();
    start_trace_mark("keyring read");
  });

  const DataFolder& folder = options.folder;
  if (auto dir = folder.data_dir()) {
    // The data folder holds the token and the streamer's files: only its owner enters.
    std::error_code ec;
    fs::permissions(*dir, fs::perms::owner_all, ec);
    // A run killed mid-write leaves its temporary files (settings, clips): they go now.
    if (const std::size_t removed = remove_stale_temporaries(*dir, kTemporaryDepth); removed > 0)
      shell_log().info("stale temporary files removed count={}", removed);
  }

  // Content roots, then the settings (the defaults when the file is missing or bad).
  std::vector<fs::path> roots = std::move(options.builtin_content);
  if (auto user = folder.user_content_root()) roots.push_back(*user);
  SessionSettings settings = load_settings(folder);
  if (options.adjust_settings) options.adjust_settings(settings);

  SessionOptions session_options;
  session_options.executor = io.get_executor();
  session_options.blocking = p.blocking;
  std::shared_ptr<AdapterRegistry> adapters = install_session_parts(session_options.hooks);
  auto made = session_new(std::move(roots), std::move(settings), std::move(session_options));
  if (!made) return std::unexpected("session: " + SessionError::content(made.error()).text());
  std::shared_ptr<Session> session = *made;
  start_trace_mark("session made");

  auto providers = ProviderSetup::create(std::move(options.keys), folder,
                                         std::move(options.endpoints), p.key_lane);
  // Once the keyring has answered, the providers are built here; until then the build
  // waits on the key lane, so that nothing here (the window's thread) waits for the
  // keyring beyond the wait asked for. A keyring that is slow to answer leaves that wait
  // to whatever else the program has to start (the window).
  if (!keyring_answered(providers->keys(), keyring_asked,
                        std::min(kStartKeyringGrace, options.keyring_wait))) {
    if (options.while_keyring_reads) options.while_keyring_reads();
    if (!keyring_answered(providers->keys(), keyring_asked, options.keyring_wait))
      shell_log().info("keyring slow to answer: the providers follow when it does");
  }
  providers->build_providers(session);
  providers->follow_key_changes(session);
  start_trace_mark("providers set up");

  if (auto opened = open_output(*session); !opened)
    shell_log().warn("audio not opened at startup error={}", opened.error().text());
  start_trace_mark("output opened");

  if (auto stingers = folder.stingers_dir()) {
    set_stinger_root(*session, *stingers);
    session->loop.flags.reload_stingers.store(true);
    session->loop.wake.notify();
  }

  const fs::path token_file = token_file_of(options);
  const std::string token =
      token_file.empty()
          ? generate_api_token()
          : establish_api_token(token_file.parent_path(), token_file.filename().string());

  start_trace_mark("api token");
  ApiState api_state{token, make_api_session(session), p.blocking};
  std::uint16_t api_port = 0;
  if (auto bound = ApiServer::bind(io.get_executor(), std::move(api_state), options.api_port)) {
    p.api = *bound;
    api_port = p.api->port();
    shell_log().info("local API listening addr=127.0.0.1:{} auth=true", api_port);
    p.tasks->spawn(serve_local_api(p.api));
    start_trace_mark("api listening");
  } else {
    shell_log().error("local API failed error={}", bound.error().message());
  }

  // The main loop is spawned and "Session started" published before the activity feed
  // subscribes: a page reads that entry from the history.
  session_start(session);
  if (options.on_activity) {
    p.tasks->spawn(forward_activity(std::move(options.on_activity),
                                    subscribe_activity(*session, io.get_executor())));
  }

  HotkeyOptions hotkey_options;
  hotkey_options.executor = io.get_executor();
  hotkey_options.program = std::move(options.hotkeyd);
  hotkey_options.api = local_api_url(api_port);
  hotkey_options.blocking = p.blocking;
  if (auto dir = folder.data_dir()) hotkey_options.pid_file = *dir / "hotkeyd.pid";
  hotkey_options.on_status = [emit](const HotkeyStatus& status) {
    emit("hotkeys", json::Written::record(status));
  };
  hotkey_options.on_line = [emit](const json::Written& line) { emit("hotkey_event", line); };
  hotkey_options.hold_reading = std::move(options.hold_hotkey_reading);
  std::shared_ptr<HotkeyState> hotkeys = hotkey_state_new(std::move(hotkey_options), token);
  if (options.run_hotkeyd)
    start_hotkeyd_when_api_listens(hotkeys, api_port, ensure_hotkeys_file(folder));

  start_trace_mark("program started");
  p.state = std::make_shared<AppState>(AppState{hotkeys, token, session, folder,
                                                std::move(providers), std::move(emit), api_port,
                                                std::move(adapters), p.tasks, p.key_lane});
  return program;
}

void stop_program(RunningProgram& program) {
  RunningProgram::Impl& p = *program.impl_;
  if (p.stopped) return;
  p.stopped = true;
  if (p.state) {
    // No key press reaches the session while it stops; then the session stops its own
    // tasks and threads in order (the OBS task restoring what it lowered, the microphone,
    // the clip bed, the output).
    stop_hotkeyd(*p.state->hotkeys);
    // Its supervisor's last step is blocking work (forgetting the daemon's pid): it has to
    // be done before the blocking pool is joined, or it would wait there for ever, holding
    // the supervisor and the pool itself.
    if (!wait_hotkeyd_ended(*p.state->hotkeys, kHotkeySupervisorLimit))
      shell_log().warn("hotkey supervisor still running at exit limit_ms={}",
                       kHotkeySupervisorLimit.count());
    session_stop(p.state->session);
  }
  if (p.api) {
    p.api->stop();
    // The listener's close is handed to the runtime: it runs before the runtime stops, or
    // the port would stay open with nobody to answer, and a client would wait for ever.
    run_handed_over(p.io, kHandedOverLimit);
  }
  // Nothing follows the keyring any more: its watch ends, and the follower's task with the
  // program's other tasks.
  p.keyring_watch.reset();
  if (p.keyring) p.keyring->stop();
  if (p.tasks) {
    if (const std::size_t left = p.tasks->stop(kTaskStopLimit))
      shell_log().warn("tasks still running at exit count={} limit_ms={}", left,
                       kTaskStopLimit.count());
  }
  // Blocking work already queued (a file being written) finishes first, within a limit:
  // a session manager ends a program that takes long to quit, and a stuck call must not
  // keep the rest of the stop from running. The key lane's calls (an unlock prompt may be
  // open) get what is left of the same limit.
  const auto blocking_deadline = std::chrono::steady_clock::now() + kBlockingJoinLimit;
  if (p.blocking && !p.blocking->join_for(kBlockingJoinLimit))
    shell_log().warn("blocking work still running at exit limit_ms={}", kBlockingJoinLimit.count());
  if (p.key_lane) {
    const auto left = std::max(std::chrono::milliseconds(0),
                               std::chrono::duration_cast<std::chrono::milliseconds>(
                                   blocking_deadline - std::chrono::steady_clock::now()));
    if (!p.key_lane->join_for(left))
      shell_log().warn("key lane still busy at exit limit_ms={}", left.count());
  }
  p.work.reset();
  p.io.stop();
  for (auto& t : p.threads)
    t.join();
  p.threads.clear();
}

}  // namespace kestrelon
