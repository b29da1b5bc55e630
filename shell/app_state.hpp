// The application state: made once at the end of the desktop program's set-up and handed
// to every UI command, the tray's mute item and the exit handler. It is never replaced,
// and nothing in it is replaced either: each member is shared and guards itself.
//
// Besides the three records that the commands name (the hotkey daemon's state, the API
// token and the session), it carries what a command needs of the program around it: the
// data folder, the provider set-up (the key store inside it) and the way to the page.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_written.hpp"
#include "shell/data_folder.hpp"

namespace kestrelon {

class AdapterRegistry;
class BlockingPool;
class HotkeyState;
class ProviderSetup;
class Session;
class TaskSet;
struct ViewerMuteSyncs;

struct AppState {
  std::shared_ptr<HotkeyState> hotkeys;
  // The local API token, as read or made at start-up; never changes while running.
  std::string api_token;
  std::shared_ptr<Session> session;

  DataFolder folder{std::nullopt};
  std::shared_ptr<ProviderSetup> providers;
  // Sends an event to every page of the program; from any thread, never fails. A payload
  // with its own text goes as written.
  std::function<void(std::string_view event, json::Written payload)> emit;
  // The port that the local API listens on; 0 when it is not listening. Everything that
  // names the API's address to another program (the hotkey daemon, the games'
  // configuration files, the page's examples) names this port.
  std::uint16_t api_port = 0;
  // The game adapters that run beside the session (none: the list shows none running).
  std::shared_ptr<AdapterRegistry> adapters;
  // The owner of the tasks that the page's commands run on the runtime: the program's
  // stop cancels whatever of them is still running and waits for it.
  std::shared_ptr<TaskSet> tasks;
  // The threads on which every call of the key store is made (the key commands, the
  // hosted account's tokens, the voices' keys): a keyring that is slow, stopped or holds
  // an unlock prompt open for minutes holds only them, never the blocking pool that
  // carries the lines' audio. Absent: the key commands cannot run.
  std::shared_ptr<BlockingPool> key_lane;
  // The viewer queue's mute changes not sent yet, sent one after another in the order the
  // settings changed (made on first use by change_settings).
  std::shared_ptr<ViewerMuteSyncs> viewer_mutes = nullptr;
};

}  // namespace kestrelon
