#include "commands/obs_commands.hpp"

#include <utility>

#include "session/obs_requests.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

boost::asio::awaitable<Reply> obs_test(std::shared_ptr<AppState> state, Args) {
  auto version = co_await obs_test_request(state->session);
  if (!version) co_return std::unexpected(std::move(version.error()));
  co_return json::Value(std::move(*version));
}

boost::asio::awaitable<Reply> obs_inputs(std::shared_ptr<AppState> state, Args) {
  auto inputs = co_await obs_inputs_request(state->session);
  if (!inputs) co_return std::unexpected(std::move(inputs.error()));
  co_return json::Written::record(*inputs);
}

}  // namespace kestrelon::commands
