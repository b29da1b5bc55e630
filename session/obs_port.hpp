// The session's side of the OBS task (integrations/obs): the messages it sends the task,
// the link through which it reaches a running one, and the session's OBS state.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/guarded.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"

namespace kestrelon {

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

// The session's OBS state. The main loop alone replaces the link (apply_obs, on the
// `obs` flag); the key set-up sets the password. Thread-safe: each slot has its own lock,
// held only for a copy and never together with the other.
struct ObsPort {
  // The running OBS task; none while OBS is off.
  RwSlot<std::shared_ptr<ObsLink>> link;
  // The obs-websocket password from the key store, handed to the task as it starts.
  RwSlot<std::optional<std::string>> password;
};

}  // namespace kestrelon
