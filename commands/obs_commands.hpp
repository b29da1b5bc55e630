// The OBS ducking panel's two checks. Neither talks to OBS itself: both hand a request to
// the session's OBS task, which owns the connection, and wait for its answer.
//
// Thread safety: tasks on the runtime; the OBS task answers them through its own
// channel.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"

namespace kestrelon::commands {

// Has the OBS task connect again with the current settings: the obs-websocket version
// text, or the error text ("OBS ducker not started yet", "obs task gone", the
// connection's own text).
boost::asio::awaitable<Reply> obs_test(std::shared_ptr<AppState> state, Args args);
// OBS's inputs, {"name", "kind"} each, in OBS's order; fails as obs_test does.
boost::asio::awaitable<Reply> obs_inputs(std::shared_ptr<AppState> state, Args args);

}  // namespace kestrelon::commands
