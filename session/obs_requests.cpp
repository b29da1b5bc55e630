/*
 * Relays two OBS requests from a session to its ObsLink and passes the answer or error text back
 * unchanged. Both requests first copy the link out of the session, so an empty slot is answered at
 * once with kNotStarted.
 */
#include "session/obs_requests.hpp"

namespace kestrelon {

namespace {

const char* const kNotStarted = "OBS ducker not started yet";

}  // namespace

boost::asio::awaitable<std::expected<std::string, std::string>> ObsLink::test_connection() {
  co_return std::unexpected(std::string("obs task gone"));
}

boost::asio::awaitable<std::expected<std::vector<ObsInput>, std::string>> ObsLink::list_inputs() {
  co_return std::unexpected(std::string("obs task gone"));
}

boost::asio::awaitable<void> ObsLink::stop() {
  co_return;
}

boost::asio::awaitable<std::expected<std::string, std::string>> obs_test_request(
    std::shared_ptr<Session> session) {
  // The coroutine holds its own shared_ptr, so the link outlives the await even if the session
  // clears its slot meanwhile.
  std::shared_ptr<ObsLink> link = session->obs.link.get();
  if (!link) co_return std::unexpected(std::string(kNotStarted));
  co_return co_await link->test_connection();
}

boost::asio::awaitable<std::expected<std::vector<ObsInput>, std::string>> obs_inputs_request(
    std::shared_ptr<Session> session) {
  std::shared_ptr<ObsLink> link = session->obs.link.get();
  if (!link) co_return std::unexpected(std::string(kNotStarted));
  co_return co_await link->list_inputs();
}

}  // namespace kestrelon
