// The desktop program's start-up: run() reads the command line, sets up the log and
// builds the application shell and runs it to the end. Once the window system is ready,
// its set-up step refreshes a release folder's desktop entry, starts the program
// (shell/program.hpp: session, providers, local API, hotkey daemon and the rest, with
// the session's activity going to the page), then makes the updater and the tray. On
// exit the program is stopped in order.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/activity.hpp"
#include "core/json.hpp"
#include "core/json_written.hpp"
#include "core/product.hpp"
#include "desktop/bridge.hpp"
#include "desktop/page_files.hpp"

namespace kestrelon {
struct AppState;
}

namespace kestrelon::desktop {

// The UI commands' entry: every command call of the page, with the application state
// (absent only before the set-up has made it). Returns false for a name it does not
// know. Called on the main thread; the responder may be used from any thread.
using CommandDispatcher =
    std::function<bool(const std::shared_ptr<AppState>& state, std::string_view name,
                       json::Value args, Respond respond)>;

struct DesktopOptions {
  // The local API's port on 127.0.0.1; 0 takes a free one (tests).
  std::uint16_t api_port = kApiPort;
  // The hotkey daemon; empty: the one beside this program.
  std::filesystem::path hotkeyd;
  // Start with the window hidden, in the tray.
  bool hidden = false;
  CommandDispatcher dispatcher;
};

// Parses the command line, runs the program and returns its exit code. The window shows
// `page`, or the page built into the program when it is empty (tests show their own).
int run(int argc, char** argv, CommandDispatcher dispatcher = {}, PageSource page = {});

// The content roots in their order: the built-in root (the `content` folder beside the
// program, else, in development builds only, the source tree's), then the user root.
std::vector<std::filesystem::path> content_roots(
    const std::filesystem::path& program_dir,
    const std::optional<std::filesystem::path>& user_root);

// An activity entry as the page gets it: every field present, absent ones as null, in
// the fields' order.
json::Written activity_page_value(const ActivityEntry& entry);

}  // namespace kestrelon::desktop
