#include "desktop/app.hpp"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <system_error>

#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>
#include <CLI/CLI.hpp>

#include "core/json_record.hpp"
#include "core/log_file.hpp"
#include "core/module_log.hpp"
#include "core/start_trace.hpp"
#include "desktop/app_shell.hpp"
#include "desktop/update_bridge.hpp"
#include "desktop/web_engine_env.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/desktop_entry.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/keys/secret_service.hpp"
#include "shell/program.hpp"
#include "shell/updates/updater.hpp"

namespace kestrelon::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kLogFileBytes = 40000;
constexpr std::string_view kLogFileName = "kestrelon.log";
constexpr std::string_view kNotReady = "the updater is not ready";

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
    if (auto file = open_log_file_sink(*logs / kLogFileName, kLogFileBytes)) {
      sinks.push_back(std::move(*file));
    } else {
      std::fprintf(stderr, "%s: no log file: %s\n", kDesktopProgram.data(), file.error().c_str());
    }
  }
  auto logger = std::make_shared<spdlog::logger>("kestrelon", sinks.begin(), sinks.end());
  logger->set_level(spdlog::level::info);
  logger->flush_on(spdlog::level::info);
  spdlog::set_default_logger(std::move(logger));
}

// One run of the program: what start_program made, and the updater around it.
class Program {
 public:
  Program(DesktopOptions options, std::shared_ptr<const KeyVariables> keys)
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
  const std::shared_ptr<AppState>& state() const;

  DesktopOptions options_;
  std::shared_ptr<const KeyVariables> keys_;
  std::unique_ptr<RunningProgram> running_;
  UpdateOperations updates_;
};

std::expected<void, std::string> Program::setup(AppShell& shell) {
  const DataFolder folder = DataFolder::from_environment();
  log().info("{} starting version={} program={}", kProductName, kProductVersion,
             program_dir().string());

  UpdaterOptions update_options;
  update_options.feed_url = std::string(kUpdateFeed);
  update_options.public_key = std::string(kUpdatePublicKey);
  update_options.current_version = std::string(kProductVersion);
  update_options.install_dir = updatable_folder(program_dir());
  if (!update_options.install_dir.empty()) {
    // A release folder that an update replaced holds the entry of the folder it was packed in.
    if (auto fixed = refresh_desktop_entry(update_options.install_dir); !fixed)
      log().warn("desktop entry not updated error={}", fixed.error());
    else if (*fixed)
      log().info("desktop entry now names this folder");
  }

  EmitEvent emit = shell.emitter();
  ProgramOptions options;
  options.folder = folder;
  options.builtin_content = content_roots(program_dir(), std::nullopt);
  options.api_port = options_.api_port;
  options.keys = KeyStore(secret_service_store(), keys_);
  options.while_keyring_reads = [&shell] { shell.prepare_window(); };
  options.on_activity = [emit](const ActivityEntry& entry) {
    emit("activity", activity_page_value(entry));
  };
  options.emit = emit;
  options.hotkeyd = options_.hotkeyd;
  options.hold_hotkey_reading = shell.backlog_probe();
  auto started = start_program(std::move(options));
  if (!started) return std::unexpected(started.error());
  running_ = std::move(*started);

  if (auto dir = folder.data_dir()) update_options.downloads_dir = *dir / "updates";
  update_options.blocking = running_->blocking();
  updates_ = update_operations(running_->executor(),
                               std::make_shared<Updater>(std::move(update_options)), emit);

  return shell.build_tray([this, &shell](std::string_view id) { on_tray_menu(shell, id); });
}

const std::shared_ptr<AppState>& Program::state() const {
  static const std::shared_ptr<AppState> none;
  return running_ ? running_->state() : none;
}

bool Program::dispatch(std::string_view name, json::Value args, Respond respond) {
  if (!options_.dispatcher) return false;
  return options_.dispatcher(state(), name, std::move(args), std::move(respond));
}

void Program::on_tray_menu(AppShell& shell, std::string_view id) {
  if (id == "show") {
    shell.show_window();
    shell.focus_window();
  } else if (id == "mute") {
    if (state()) mute_for(*state()->session, kTrayMuteSeconds);
  } else if (id == "quit") {
    shell.exit(0);
  }
}

void Program::stop() {
  if (running_) stop_program(*running_);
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
  start_trace_mark("main");
  // The key variables are read once, while this is the only thread, and leave the
  // environment before the web view starts its processes, which would inherit them.
  auto keys = std::make_shared<const KeyVariables>(KeyVariables::take_from_environment());
  // The program's path as it started: an installed update replaces the folder, and a
  // restart must start the new program there, not the old one that this process runs.
  std::error_code self_ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", self_ec);
  CLI::App cli{"Kestrelon, the co-host for live game streams"};
  DesktopOptions options;
  std::string hotkeyd;
  cli.add_option("--api-port", options.api_port, "port of the local API on 127.0.0.1 (0: any)");
  cli.add_option("--hotkeyd", hotkeyd, "the hotkey daemon (default: beside this program)");
  cli.add_flag("--hidden", options.hidden, "start in the tray with the window hidden");
  bool trace_start = false;
  cli.add_flag("--trace-start", trace_start,
               "write the start's phases with their monotonic times to standard output "
               "(also KESTRELON_TRACE_START=1)");
  try {
    cli.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return cli.exit(e);
  }
  options.hotkeyd = hotkeyd;
  options.dispatcher = std::move(dispatcher);
  if (trace_start || start_trace_wanted_by_environment()) start_trace_enable();

  set_up_logging(DataFolder::from_environment());
  Program program(options, std::move(keys));
  AppShellOptions shell_options;
  shell_options.page = page ? std::move(page) : embedded_page();
  shell_options.dispatcher = [&program](std::string_view name, json::Value args, Respond respond) {
    return program.dispatch(name, std::move(args), std::move(respond));
  };
  shell_options.show_window = !options.hidden;
  shell_options.icon_dir = program_dir() / "icons";
  shell_options.page_extension_folder = program_dir() / KESTRELON_PAGE_EXTENSION_FOLDER;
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
  start_trace_mark("gtk started");
  if (!shell) {
    std::fprintf(stderr, "%s: %s\n", std::string(kBuildFailureText).c_str(), shell.error().c_str());
    return 1;
  }
  const int code = (*shell)->run();
  program.stop();
  if ((*shell)->restart_requested()) {
    shell->reset();
    spdlog::shutdown();
    // The new program sets the web engine's switches again, for its own web view only.
    for (const std::string& name : own_web_engine_variables())
      ::unsetenv(name.c_str());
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
