// What the local HTTP API needs of the live session, as one small interface, so that
// the server and its routes do not depend on how the session is built and can be
// driven by a scripted session in tests. shell/api_adapter.hpp adapts the real Session.
//
// Implementations are called from any connection task at once and must be thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "core/enums.hpp"
#include "core/json.hpp"

namespace kestrelon {

// One item of a client's view of the activity broadcast.
struct FeedItem {
  enum class Kind { entry, lagged, closed } kind = Kind::closed;
  std::string json;          // with Kind::entry: the entry's JSON text
  std::uint64_t missed = 0;  // with Kind::lagged: how many entries were lost
};

// A subscription to the activity broadcast; used by one task.
class ActivityFeed {
 public:
  virtual ~ActivityFeed() = default;
  // Waits for the next entry, a report of lost entries, or the broadcast's end. Safe to
  // cancel: a cancelled wait takes no entry.
  virtual boost::asio::awaitable<FeedItem> next() = 0;
};

// The outcome of replacing the settings from a request body.
struct ConfigUpdate {
  enum class Kind { ok, data_error, session_error } kind = Kind::ok;
  std::string message;  // the reader's or the session's error text
  json::Value config;   // with Kind::ok: the stored settings as a value tree
};

class ApiSession {
 public:
  virtual ~ApiSession() = default;

  // Queues a moment; the error is the session error's text.
  virtual std::expected<void, std::string> push_event(TriggerSource source, std::string event,
                                                      std::optional<std::string> context,
                                                      std::optional<Priority> priority) = 0;
  // True when the heard text queued a moment.
  virtual std::expected<bool, std::string> handle_heard_text(std::string text) = 0;
  virtual void mute_for(std::uint64_t seconds) = 0;
  virtual void unmute() = 0;

  // The status record as a value tree (absent parts as null).
  virtual json::Value status() = 0;
  // The settings in their record form, keys in declaration order.
  virtual std::string config_text() = 0;
  // Reads a whole settings record from well-formed JSON text and installs it in the live
  // session only (update_settings: the session applies what it runs itself, such as the
  // output, the microphone and OBS). POST /config writes no settings.json and does not
  // rebuild the providers, the hotkey bindings or the viewer queue's mute: a change made
  // here lasts until the program ends. It is deliberately not the settings command's
  // path, which does all of that.
  virtual ConfigUpdate update_config(std::string_view body) = 0;
  // The content reply: personas, presets, vibes, situations and the notice.
  virtual json::Value content() = 0;
  // The output and input device lists ({"input":[...],"output":[...]}).
  virtual json::Value devices() = 0;
  // Whether the session takes the game-state posts of this game (/gsi/{game}).
  virtual bool has_game(std::string_view game) = 0;
  // Hands a game-state document of the game to the session; the number of moments it
  // produced.
  virtual std::uint64_t handle_game_state(std::string_view game, const json::Value& document) = 0;

  // The replay and the live feed of a new stream, taken together: the JSON texts of the
  // last `count` activity entries (oldest first) and a feed of every later one, so that
  // an entry emitted meanwhile is in exactly one of them.
  struct OpenedFeed {
    std::vector<std::string> replay;
    std::unique_ptr<ActivityFeed> feed;
  };
  virtual OpenedFeed open_feed(std::size_t count, const boost::asio::any_io_executor& ex) = 0;
};

}  // namespace kestrelon
