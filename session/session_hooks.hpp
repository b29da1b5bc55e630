// What the live session calls on work that other parts of the program supply: the OBS
// task, the game-state feeds and game adapters, the microphone listener, the viewer
// relay, the clip bed and clip export, and the storage and rendering of stinger sets.
//
// Each hook is optional: an empty hook means that part of the program is not present,
// and the session then behaves as if the feature were switched off. Hooks are set once,
// before session_start, and are read without a lock afterwards.
//
// The types a hook speaks in are only declared here, so that this header pulls in no
// feature. They are defined in the features' ports (session/obs_port.hpp,
// session/game_state.hpp, session/viewer_port.hpp, ...), which the session record holds
// by value: session/session.hpp includes every port, so a change to a port rebuilds
// every file that includes the session, while a change to a feature's own files
// (session/viewer/, integrations/obs/, ...) rebuilds only the files that use them.
//
// Thread safety: set once before session_start, then read from any thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/stinger_set.hpp"

namespace kestrelon {

class Session;
class ObsLink;
struct GameFeed;
struct ViewerAck;

struct SessionHooks {
  // Starts the OBS task with the given settings and password on the session's runtime.
  std::function<std::shared_ptr<ObsLink>(Session&, const ObsSettings&, std::optional<std::string>)>
      spawn_obs_task;
  // Starts and stops the game adapters to match the settings (main loop, flag `adapters`).
  std::function<void(Session&)> sync_adapters;
  // Starts or stops the microphone listener (main loop, flag `mic`).
  std::function<void(Session&)> apply_mic;
  // Starts, keeps or stops the viewer relay (main loop, flag `viewer`).
  std::function<void(Session&)> apply_viewer_triggers;
  // Opens, keeps or closes the clip bed (main loop, flag `clip_bed`, and when the running
  // bed failed or a lost one's reopen is due).
  std::function<void(Session&)> apply_clip_bed;
  // Acknowledges one viewer-paid request; must return at once.
  std::function<void(Session&, const std::string& request_id, ViewerAck)> ack_viewer_trigger;
  // Exports the clip of the `spoke` entry with this id (a task of the session's own).
  std::function<void(const std::shared_ptr<Session>&, std::string activity_id)> clip_export_task;
  // The games that post their state: the session holds one state per feed.
  std::vector<GameFeed> game_feeds;
  // The folder of a stinger set below the stinger library folder.
  std::function<std::filesystem::path(const std::filesystem::path& root, const SetKey&)>
      stinger_set_dir;
  // Whether the set's manifest can be read (a missing or bad one means "not rendered").
  std::function<bool(const std::filesystem::path& root, const SetKey&)> has_set_manifest;
  // Renders the set of the current setup in the background.
  std::function<void(const std::shared_ptr<Session>&, SetKey)> render_stinger_set_auto;
};

}  // namespace kestrelon
