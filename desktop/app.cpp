#include "desktop/app.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <spdlog/sinks/rotating_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "api/server.hpp"
#include "core/blocking_pool.hpp"
#include "core/durable_file.hpp"
#include "core/json_record.hpp"
#include "core/module_log.hpp"
#include "desktop/api_token.hpp"
#include "desktop/app_shell.hpp"
#include "desktop/update_bridge.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"
#include "shell/app_state.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/hotkey_supervisor.hpp"
#include "shell/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "shell/secret_service.hpp"
#include "shell/session_parts.hpp"
#include "shell/settings_file.hpp"
#include "shell/updater.hpp"

namespace kestrelon::desktop {

namespace {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using namespace std::chrono_literals;

constexpr std::size_t kLogFileBytes = 40000;
constexpr std::string_view kLogFileName = "kestrelon.log";
constexpr std::string_view kNotReady = "the updater is not ready";
constexpr std::chrono::milliseconds kBlockingJoinLimit{5000};
// Deep enough for a stinger set's files
// (stingers/<provider>/<voice>/<persona>/<preset>/<moment>/<file>).
constexpr int kTemporaryDepth = 6;

spdlog::logger& log() {
  return module_logger("desktop");
}

fs::path program_dir() {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::current_path(ec) : self.parent_path();
}

// Logging to standard output and to a file of at most 40000 bytes in the data folder
// (one older file is kept beside it). Every module logger is made from this one: set
// before anything logs.
void set_up_logging(const DataFolder& folder) {
  std::vector<spdlog::sink_ptr> sinks;
  sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
  if (auto logs = folder.logs_dir()) {
    try {
      sinks.push_back(std::make_shared<spdlog::sinks::rotating_file_sink_mt>(
          (*logs / kLogFileName).string(), kLogFileBytes, 1));
    } catch (const spdlog::spdlog_ex& e) {
      std::fprintf(stderr, "%s: no log file: %s\n", kDesktopProgram.data(), e.what());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("kestrelon", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

// Forwards every entry of the session's activity broadcast to the page, in order; a
// lag skips what was missed, and the end of the broadcast ends the task.
asio::awaitable<void> forward_activity(EmitEvent emit, ActivityLog::Receiver receiver) {
  using K = ActivityLog::Channel::Received::Kind;
  for (;;) {
    auto got = co_await receiver.recv();
    if (got.kind == K::value) {
      emit("activity", activity_page_value(*got.value));
    } else if (got.kind != K::lagged) {
      co_return;
    }
  }
}

asio::awaitable<void> serve_local_api(std::shared_ptr<ApiServer> server) {
  auto served = co_await server->serve();
  if (!served) log().error("local API failed error={}", served.error().message());
}

// One run of the program: its runtime, the session and what the set-up made.
class Program {
 public:
  Program(ProgramOptions options, std::shared_ptr<const KeyVariables> keys)
      : options_(std::move(options)), keys_(std::move(keys)) {}
  ~Program() { stop(); }

  std::expected<void, std::string> setup(AppShell& shell);
  // Every command call of the page goes to the UI commands with the application state.
  bool dispatch(std::string_view name, json::Value args, Respond respond);
  void on_tray_menu(AppShell& shell, std::string_view id);
  // The page's updater operations, once the set-up has made the updater.
  const UpdateOperations& updates() const { return updates_; }
  // The run event Exit: the daemon, then the session's parts, then the runtime.
  void stop();

 private:
  void start_runtime();

  ProgramOptions options_;
  std::shared_ptr<const KeyVariables> keys_;
  asio::io_context io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
  std::vector<std::thread> threads_;
  std::shared_ptr<BlockingPool> blocking_;
  std::shared_ptr<ApiServer> api_;
  std::shared_ptr<AppState> state_;
  UpdateOperations updates_;
  bool stopped_ = false;
};

void Program::start_runtime() {
  work_.emplace(asio::make_work_guard(io_));
  const unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  for (unsigned i = 0; i < n; ++i)
    threads_.emplace_back([this] { io_.run(); });
  blocking_ = std::make_shared<BlockingPool>(4);
}

std::expected<void, std::string> Program::setup(AppShell& shell) {
  start_runtime();
  const DataFolder folder = DataFolder::from_environment();
  log().info("{} starting version={} program={}", kProductName, kVersion, program_dir().string());

  UpdaterOptions update_options;
  update_options.feed_url = std::string(kUpdateFeed);
  update_options.public_key = std::string(kUpdatePublicKey);
  update_options.current_version = std::string(kVersion);
  update_options.install_dir = updatable_folder(program_dir());
  if (!update_options.install_dir.empty()) {
    // A release folder that an update replaced holds the entry of the folder it was packed in.
    if (auto fixed = refresh_desktop_entry(update_options.install_dir); !fixed)
      log().warn("desktop entry not updated error={}", fixed.error());
    else if (*fixed)
      log().info("desktop entry now names this folder");
  }
  if (auto dir = folder.data_dir()) update_options.downloads_dir = *dir / "updates";
  update_options.blocking = blocking_;
  updates_ = update_operations(
      io_.get_executor(), std::make_shared<Updater>(std::move(update_options)), shell.emitter());
  if (auto dir = folder.data_dir()) {
    // The data folder holds the token and the streamer's files: only its owner enters.
    std::error_code ec;
    fs::permissions(*dir, fs::perms::owner_all, ec);
    // A run killed mid-write leaves its temporary files (settings, clips): they go now.
    if (const std::size_t removed = remove_stale_temporaries(*dir, kTemporaryDepth); removed > 0)
      log().info("stale temporary files removed count={}", removed);
  }

  // Content roots, then the settings (the defaults when the file is missing or bad).
  const std::vector<fs::path> roots = content_roots(program_dir(), folder.user_content_root());
  const SessionSettings settings = load_settings(folder);

  SessionOptions options;
  options.executor = io_.get_executor();
  options.blocking = blocking_;
  install_session_parts(options.hooks);
  auto made = session_new(roots, settings, std::move(options));
  if (!made) return std::unexpected("session: " + SessionError::content(made.error()).text());
  std::shared_ptr<Session> session = *made;

  auto providers = ProviderSetup::create(KeyStore(secret_service_store(), keys_), folder);
  providers->build_providers(session);

  if (auto opened = open_output(*session); !opened)
    log().warn("audio not opened at startup error={}", opened.error().text());

  if (auto stingers = folder.stingers_dir()) {
    set_stinger_root(*session, *stingers);
    session->flags.reload_stingers.store(true);
    session->wake.notify();
  }

  std::optional<fs::path> token_dir = folder.data_dir();
  if (!token_dir) token_dir = private_runtime_folder();
  const std::string token = token_dir ? establish_api_token(*token_dir) : generate_api_token();

  ApiState api_state{token, make_api_session(session)};
  std::uint16_t api_port = 0;
  if (auto bound = ApiServer::bind(io_.get_executor(), std::move(api_state), options_.api_port)) {
    api_ = *bound;
    api_port = api_->port();
    log().info("local API listening addr=127.0.0.1:{} auth=true", api_port);
    asio::co_spawn(io_, serve_local_api(api_), asio::detached);
  } else {
    log().error("local API failed error={}", bound.error().message());
  }

  // The main loop is spawned and "Session started" published before the page's feed
  // subscribes: the page reads that entry from the history.
  session_start(session);
  EmitEvent emit = shell.emitter();
  asio::co_spawn(io_, forward_activity(emit, subscribe_activity(*session, io_.get_executor())),
                 asio::detached);

  HotkeyOptions hotkey_options;
  hotkey_options.executor = io_.get_executor();
  hotkey_options.program = options_.hotkeyd;
  hotkey_options.api = local_api_url(api_port);
  hotkey_options.blocking = blocking_;
  if (auto dir = folder.data_dir()) hotkey_options.pid_file = *dir / "hotkeyd.pid";
  hotkey_options.on_status = [emit](const HotkeyStatus& status) {
    emit("hotkeys", json::Written::record(status));
  };
  hotkey_options.on_line = [emit](const json::Written& line) { emit("hotkey_event", line); };
  hotkey_options.hold_reading = shell.backlog_probe();
  std::shared_ptr<HotkeyState> hotkeys = hotkey_state_new(std::move(hotkey_options), token);
  // The daemon posts each press with the token to the API's port: with no API listening,
  // whatever holds that port would get the token, so the daemon waits for an API.
  if (api_port != 0)
    start_hotkeyd(hotkeys, ensure_hotkeys_file(folder));
  else
    log().warn("hotkey daemon not started: the local API is not listening");

  state_ = std::make_shared<AppState>(
      AppState{hotkeys, token, session, folder, std::move(providers), std::move(emit), api_port});

  return shell.build_tray([this, &shell](std::string_view id) { on_tray_menu(shell, id); });
}

bool Program::dispatch(std::string_view name, json::Value args, Respond respond) {
  if (!options_.dispatcher) return false;
  return options_.dispatcher(state_, name, std::move(args), std::move(respond));
}

void Program::on_tray_menu(AppShell& shell, std::string_view id) {
  if (id == "show") {
    shell.show_window();
    shell.focus_window();
  } else if (id == "mute") {
    if (state_) mute_for(*state_->session, kTrayMuteSeconds);
  } else if (id == "quit") {
    shell.exit(0);
  }
}

void Program::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (state_) {
    // No key press reaches the session while it stops; then the session stops its own
    // tasks and threads in order (the OBS task restoring what it lowered, the microphone,
    // the clip bed, the output).
    stop_hotkeyd(*state_->hotkeys);
    session_stop(state_->session);
  }
  if (api_) api_->stop();
  // Blocking work already queued (a file being written) finishes first, within a limit:
  // a session manager ends a program that takes long to quit, and a stuck call must not
  // keep the rest of the stop from running.
  if (blocking_ && !blocking_->join_for(kBlockingJoinLimit))
    log().warn("blocking work still running at exit limit_ms={}", kBlockingJoinLimit.count());
  work_.reset();
  io_.stop();
  for (auto& t : threads_)
    t.join();
  threads_.clear();
}

}  // namespace

std::vector<fs::path> content_roots(const fs::path& program_dir,
                                    const std::optional<fs::path>& user_root) {
  std::vector<fs::path> roots;
  std::error_code ec;
  if (const fs::path beside = program_dir / "content"; fs::is_directory(beside, ec)) {
    roots.push_back(beside);
  } else {
#ifdef KESTRELON_SOURCE_CONTENT
    // Development builds run from the build tree, where the source tree's content is.
    const fs::path source(KESTRELON_SOURCE_CONTENT);
    if (fs::is_directory(source, ec)) {
      fs::path canonical = fs::canonical(source, ec);
      roots.push_back(ec ? source : canonical);
    }
#endif
  }
  if (user_root) roots.push_back(*user_root);
  return roots;
}

json::Written activity_page_value(const ActivityEntry& entry) {
  // The entry's own fields in their order, each written, an absent one as null.
  auto write_fields = [&entry](auto& out) {
    out.begin_object();
    json::detail::for_each_field(json::Record<ActivityEntry>::fields, [&](const auto& field) {
      const auto& member = entry.*(field.member);
      out.key(field.key);
      json::Codec<std::remove_cvref_t<decltype(member)>>::write(out, member);
    });
    out.end_object();
  };
  json::Writer text;
  write_fields(text);
  json::ValueBuilder value;
  write_fields(value);
  return json::Written::with_text(value.take(), std::move(text).str());
}

int run(int argc, char** argv, CommandDispatcher dispatcher, PageSource page) {
  // The key variables are read once, while this is the only thread, and leave the
  // environment before the web view starts its processes, which would inherit them.
  auto keys = std::make_shared<const KeyVariables>(KeyVariables::take_from_environment());
  // The program's path as it started: an installed update replaces the folder, and a
  // restart must start the new program there, not the old one that this process runs.
  std::error_code self_ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
  CLI::App cli{"Kestrelon, the co-host for live game streams"};
  ProgramOptions options;
  std::string hotkeyd;
  cli.add_option("--api-port", options.api_port, "port of the local API on 127.0.0.1 (0: any)");
  cli.add_option("--hotkeyd", hotkeyd, "the hotkey daemon (default: beside this program)");
  cli.add_flag("--hidden", options.hidden, "start in the tray with the window hidden");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  options.hotkeyd = hotkeyd;
  options.dispatcher = std::move(dispatcher);

  set_up_logging(DataFolder::from_environment());
  Program program(options, std::move(keys));
  AppShellOptions shell_options;
  shell_options.page = page ? std::move(page) : embedded_page();
  shell_options.dispatcher = [&program](std::string_view name, json::Value args, Respond respond) {
    return program.dispatch(name, std::move(args), std::move(respond));
  };
  shell_options.show_window = !options.hidden;
  shell_options.icon_dir = program_dir() / "icons";
  shell_options.open_roots = [] {
    std::vector<fs::path> roots;
    if (auto clips = DataFolder::from_environment().clips_dir()) roots.push_back(*clips);
    return roots;
  };
  shell_options.updates.check = [&program](std::chrono::milliseconds timeout, Respond respond) {
    if (!program.updates().check) return respond(std::unexpected(std::string(kNotReady)));
    program.updates().check(timeout, std::move(respond));
  };
  shell_options.updates.install = [&program](std::string version, Respond respond) {
    if (!program.updates().install) return respond(std::unexpected(std::string(kNotReady)));
    program.updates().install(std::move(version), std::move(respond));
  };
  shell_options.setup = [&program](AppShell& shell) { return program.setup(shell); };
  shell_options.on_exit = [&program](AppShell&) { program.stop(); };
  auto shell = AppShell::create(std::move(shell_options));
  if (!shell) {
    std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailureText).c_str(), shell.error().c_str());
    return 1;
  }
  const int code = (*shell)->run();
  program.stop();
  if ((*shell)->restart_requested()) {
    shell->reset();
    spdlog::shutdown();
    ::execv(self_ec ? "/proc/self/exe" : self.c_str(), argv);
    std::perror((std::string(kDesktopProgram) + ": restart failed").c_str());
  }
  // The session's loop has no end of its own: once its parts are stopped and the
  // runtime's threads have returned, the process ends here rather than unwinding tasks
  // that the runtime still holds.
  spdlog::shutdown();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace kestrelon::desktop
