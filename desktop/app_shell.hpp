// The application shell: one GTK application holding the window "main" with a web view
// that shows the page from the program's own origin, the command bridge and the events
// to the page, the tray, and the single-instance rule (a second start of the program
// hands over to the running one and ends; where the bus cannot reach it, or it does not
// answer, the second start says so and ends).
//
// Events wait in one bounded queue for the page: the main loop sends what waits as one
// script and the next only once the page has run it, a newer status replaces one still
// waiting, and beyond the bound the oldest are dropped.
//
// Made and run on the main thread, which then runs the window system's loop. emit, exit,
// post, events_backlogged and events_waiting may be called from any thread while the
// shell lives, and the functions that emitter() and backlog_probe() return at any time
// (after the shell is gone they do nothing); every other member only on the main thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "desktop/app_config.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_events.hpp"
#include "desktop/page_files.hpp"

namespace kestrelon::desktop {

class AppShell;

struct AppShellOptions {
  // The single-instance name (a D-Bus name on the session bus).
  std::string app_id{kProductIdentifier};
  PageSource page;
  Dispatcher dispatcher;
  // Runs once on the main thread when the window system is ready, before the window is
  // made. An error ends the program: run() then returns 1 after writing the error to
  // standard error, and no window is shown.
  std::function<std::expected<void, std::string>(AppShell&)> setup;
  // The program is ending (after exit() or the last window went): runs on the main thread
  // before run() returns.
  std::function<void(AppShell&)> on_exit;
  // Called in the running program when the program is started again; its default shows,
  // unminimizes and focuses the window.
  std::function<void(AppShell&)> on_second_instance;
  // The folders below which the page may open or show files (the clips folder).
  std::function<std::vector<std::filesystem::path>()> open_roots;
  UpdateOperations updates;
  // Shows and focuses the window at start; off for a start in the tray.
  bool show_window = true;
  // The folder of the program's icons (icons/32x32.png, 128x128.png, 128x128@2x.png); the
  // window and the tray take them besides the built-in 16 x 16 icon when they are there.
  std::filesystem::path icon_dir;
  // The folder of the module that the page's process loads at its start
  // (desktop/page_extension_main.cpp); none when empty or not a folder.
  std::filesystem::path page_extension_folder;
  // Events of which only the latest counts (statuses): a newer one replaces one that
  // still waits for the page.
  std::vector<std::string> latest_only_events{"hotkeys", "stt_model_progress", "keys_changed"};
  // How long a second start waits for the running program to answer.
  std::chrono::milliseconds answer_limit{5000};
};

// The three menu items call this with their id ("show", "mute", "quit").
using TrayMenuHandler = std::function<void(std::string_view item_id)>;

class AppShell {
 public:
  // Fails with a text when there is no display to show the window on.
  static std::expected<std::unique_ptr<AppShell>, std::string> create(AppShellOptions options);
  ~AppShell();
  AppShell(const AppShell&) = delete;
  AppShell& operator=(const AppShell&) = delete;

  // Runs the loop until exit() (or, in a second start, until the running program has
  // been told); the exit code.
  int run();
  // True after run() handed over to a program that was already running.
  bool handed_over() const;
  // True when the page asked for the program to start again once run() has returned.
  bool restart_requested() const;

  // Any thread.
  void emit(std::string_view event, json::Written payload);
  void exit(int code);
  void post(std::function<void()> task);
  EmitEvent emitter();
  // True while events wait for the page in numbers (kPageEventsBacklog): a producer that
  // can hold off, such as the reader of the hotkey daemon, waits until it is false.
  bool events_backlogged() const;
  std::function<bool()> backlog_probe();
  std::size_t events_waiting() const;

  // Window requests; each returns false when the window is not there.
  bool show_window();
  bool hide_window();
  bool unminimize_window();
  bool focus_window();
  bool window_visible() const;
  // The window's size in logical pixels, and a request to change it.
  std::pair<int, int> window_size() const;
  void resize_window(int width, int height);
  // Asks the window to close, as its close button does: the close is turned into a hide
  // while a tray host shows the tray icon, which brings the window back; without one it
  // ends the program as "Quit" does.
  void request_close();

  // Makes the window and starts loading the page, without showing it, for a set-up that
  // is about to wait: the web engine's processes then start meanwhile. Main thread, from
  // the set-up; the window is made once, and shown (when asked) once the set-up is done.
  void prepare_window();

  // Builds the tray icon and its menu; an error text when they cannot be made.
  std::expected<void, std::string> build_tray(TrayMenuHandler on_menu);
  // Runs a script in the page (tests); the result is not reported.
  void run_script(std::string_view script);

  struct Impl;

 private:
  explicit AppShell(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The window requests of a second start: show, unminimize, focus, each failure ignored.
void bring_to_front(AppShell& shell);

}  // namespace kestrelon::desktop
