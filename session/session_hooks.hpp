// What the live session calls on work that other parts of the program supply: the OBS
// task, the game-state readers and log adapters, the microphone listener, the viewer
// relay, the clip bed and clip export, and the storage and rendering of stinger sets.
//
// Each hook is optional: an empty hook means that part of the program is not present,
// and the session then behaves as if the feature were switched off. Hooks are set once,
// before session_start, and are read without a lock afterwards.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "core/stinger_set.hpp"

namespace kestrelon {

class Session;
// The registry of running game adapters (integrations/games); the session only holds it.
class AdapterRegistry;

// A message to the OBS task: a line starts, a line ended, or new settings to apply.
struct ObsLineStarted {};
struct ObsLineEnded {};
struct ObsNewSettings {
  ObsSettings settings;
  std::optional<std::string> password;
};
using ObsMsg = std::variant<ObsLineStarted, ObsLineEnded, ObsNewSettings>;

// One OBS input as OBS lists it.
struct ObsInput {
  std::string name;
  std::string kind;
  bool operator==(const ObsInput&) const = default;
};

// The session's end of a running OBS task: the sender of its message channel and its
// shared status. Thread-safe.
class ObsLink {
 public:
  virtual ~ObsLink() = default;
  // False when the task has ended; the message is then dropped.
  virtual bool send(ObsMsg msg) = 0;
  virtual ObsStatus status() const = 0;
  // Closes the connection and opens it again with the current settings: the
  // obs-websocket version, or the error text.
  virtual boost::asio::awaitable<std::expected<std::string, std::string>> test_connection();
  // OBS's inputs in its order, over the open connection (opened when there is none).
  virtual boost::asio::awaitable<std::expected<std::vector<ObsInput>, std::string>> list_inputs();
  // Ends the task after it has brought back what it lowered (bounded); for the program's
  // shutdown. (The defaults answer as a task that is gone; session/obs_requests.cpp.)
  virtual boost::asio::awaitable<void> stop();
};

// A moment that a game-state post produced.
struct GameMoment {
  std::string event_id;
  std::optional<std::string> context;
};

// What the session keeps per game of the game-state posts. The comparison of a post with
// the previous one is the game reader's; the session only guards and reports the state.
struct GsiState {
  std::optional<std::uint64_t> last_post_ms;
  std::optional<std::string> last_event;
  std::optional<std::string> player;
  // The map for Counter-Strike 2, the hero for Dota 2.
  std::optional<std::string> second;
  std::uint64_t posts = 0;
  std::uint64_t moments = 0;
  std::optional<json::Value> previous;
};

// The running clip bed (rolling capture of the streamer's mix). Thread-safe.
class ClipBed {
 public:
  virtual ~ClipBed() = default;
  virtual std::string device_name() const = 0;
  // The bed's current contents, oldest sample first.
  virtual std::vector<float> snapshot() const = 0;
};

// Where clips go, which ffmpeg makes their videos and what the video card shows.
struct ClipConfig {
  std::filesystem::path dir;
  // Shown at the foot of the video card.
  std::string caption_link;
  // Absent: clips are WAV and text only.
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> font_file;
  // Target length; the shell stores the setting raised to at least 5.
  std::uint32_t clip_seconds = 15;
};

// The running viewer relay, as far as the status snapshot sees it. Thread-safe.
class ViewerRelayHandle {
 public:
  virtual ~ViewerRelayHandle() = default;
  virtual ViewerStatus status() const = 0;
  // Ends the relay's task at its next await; idempotent.
  virtual void cancel() = 0;
  // True once the task has ended.
  virtual bool finished() const = 0;
};

// The outcome of a viewer-paid line, reported back to the hosted queue.
struct ViewerAck {
  bool ok = false;
  std::string narration_text;
  double audio_seconds = 0;
  std::optional<std::string> clip_path;
  std::optional<std::string> reason;
};

struct SessionHooks {
  // Starts the OBS task with the given settings and password on the session's runtime.
  std::function<std::shared_ptr<ObsLink>(Session&, const ObsSettings&, std::optional<std::string>)>
      spawn_obs_task;
  // Starts and stops the game adapters to match the settings (main loop, flag `adapters`).
  std::function<void(Session&)> sync_adapters;
  // The game adapters that sync_adapters starts; their threads end with the session.
  std::shared_ptr<AdapterRegistry> adapter_registry;
  // Starts or stops the microphone listener (main loop, flag `mic`).
  std::function<void(Session&)> apply_mic;
  // Starts, keeps or stops the viewer relay (main loop, flag `viewer`).
  std::function<void(Session&)> apply_viewer_triggers;
  // Opens, keeps or closes the clip bed (main loop, flag `clip_bed`).
  std::function<void(Session&)> apply_clip_bed;
  // Acknowledges one viewer-paid request; must return at once.
  std::function<void(Session&, const std::string& request_id, ViewerAck)> ack_viewer_trigger;
  // Exports the clip of the `spoke` entry with this id (a task of the session's own).
  std::function<void(const std::shared_ptr<Session>&, std::string activity_id)> clip_export_task;
  // Updates a game's state from a post and returns the moments it produced.
  std::function<std::vector<GameMoment>(GsiState&, const json::Value&)> parse_cs2_state;
  std::function<std::vector<GameMoment>(GsiState&, const json::Value&)> parse_dota2_state;
  // The folder of a stinger set below the stinger library folder.
  std::function<std::filesystem::path(const std::filesystem::path& root, const SetKey&)>
      stinger_set_dir;
  // Whether the set's manifest can be read (a missing or bad one means "not rendered").
  std::function<bool(const std::filesystem::path& root, const SetKey&)> has_set_manifest;
  // Renders the set of the current setup in the background.
  std::function<void(const std::shared_ptr<Session>&, SetKey)> render_stinger_set_auto;
};

}  // namespace kestrelon
