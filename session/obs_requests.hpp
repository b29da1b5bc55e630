// The OBS commands' two requests, handed to the session's OBS task: a connection test
// (the task closes its connection and connects again with the current settings) and the
// list of OBS's inputs. Both wait for the task's answer, at most its reply limit.
//
// Thread safety: callable from any task of the runtime.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/json_record.hpp"
#include "session/obs_port.hpp"
#include "session/session.hpp"

namespace kestrelon {

// The obs-websocket version from OBS's greeting, or the error text ("OBS ducker not
// started yet" before the session first applied its OBS settings).
boost::asio::awaitable<std::expected<std::string, std::string>> obs_test_request(
    std::shared_ptr<Session> session);

// OBS's inputs in OBS's order ([] when it has none), or the error text.
boost::asio::awaitable<std::expected<std::vector<ObsInput>, std::string>> obs_inputs_request(
    std::shared_ptr<Session> session);

template <>
struct json::Record<ObsInput> {
  static constexpr std::string_view name = "ObsInput";
  static constexpr auto fields =
      std::tuple{json::required("name", &ObsInput::name), json::required("kind", &ObsInput::kind)};
};

}  // namespace kestrelon
