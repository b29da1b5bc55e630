/*
 * Polls a running game's HTTP service for match events and passes them to the sink as moments. The
 * adapter kind packs the options, status and sink into a function whose body is the polling loop;
 * each round runs one coroutine to its end on an io_context that the loop owns, then waits. The
 * player and team found by one poll are kept in a state shared with the event parser, and that
 * state starts afresh when a poll fails during a match. The file field of the status doubles as
 * the mark that a match is on.
 */
#include "integrations/games/lol_adapter.hpp"

#include <cstdlib>
#include <exception>
#include <future>
#include <optional>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace kestrelon {

namespace asio = boost::asio;

std::string lol_base_url() {
  const char* value = std::getenv("KESTRELON_LOL_URL");
  if (value && json::is_valid_utf8(value)) return value;
  return std::string(kLolDefaultUrl);
}

// Every failure comes back as text: a transport error, a status from 400 to 599, a body over the
// limit or one that is not JSON.
asio::awaitable<std::expected<json::Value, std::string>> lol_get(const net::HttpClient& client,
                                                                 std::string url,
                                                                 std::size_t max_body) {
  net::Request request;
  request.url = std::move(url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  std::unique_ptr<net::Response> response = std::move(*sent);
  if (response->status() >= 400 && response->status() <= 599) {
    co_return std::unexpected(fmt::format("status {}", response->status()));
  }
  std::string body;
  for (;;) {
    auto chunk = co_await response->read_some();
    if (!chunk) co_return std::unexpected(std::move(chunk.error()));
    // A read that succeeds without a chunk marks the end of the body.
    if (!*chunk) break;
    // Checked before appending, so the body never grows past the limit. With a limit of 100 and 90
    // bytes held, a chunk of 10 is taken and one of 11 ends the request.
    if (body.size() + (*chunk)->size() > max_body) {
      co_return std::unexpected(fmt::format("reply larger than {} bytes", max_body));
    }
    body += **chunk;
  }
  json::Result<json::Value> parsed = json::parse(body);
  if (!parsed) co_return std::unexpected(parsed.error().text());
  co_return std::move(*parsed);
}

// The state and client are held by reference and must outlive the coroutine; run_poll ensures this
// by running it to its end before returning.
asio::awaitable<std::expected<json::Value, std::string>> poll_lol(LolState& state,
                                                                  const net::HttpClient& client,
                                                                  std::string base_url,
                                                                  std::size_t max_body) {
  // Once both are known, a poll costs one request instead of three. If either is still empty after
  // the lookup, the events are fetched all the same and the next poll asks again.
  if (!state.active_player || !state.team) {
    auto name = co_await lol_get(client, base_url + "/activeplayername", max_body);
    if (!name) co_return std::unexpected(std::move(name.error()));
    auto players = co_await lol_get(client, base_url + "/playerlist", max_body);
    if (!players) co_return std::unexpected(std::move(players.error()));
    const std::string active = name->is_string() ? name->as_string() : std::string();
    find_lol_team(state, active, *players);
  }
  co_return co_await lol_get(client, base_url + "/eventdata", max_body);
}

namespace {

// Runs one poll to its end on the thread's own runtime.
std::expected<json::Value, std::string> run_poll(asio::io_context& io, LolState& state,
                                                 const net::HttpClient& client,
                                                 const LolOptions& options,
                                                 const std::string& base_url) {
  // This only queues the coroutine; it makes progress inside run() below.
  auto future =
      asio::co_spawn(io, poll_lol(state, client, base_url, options.max_body), asio::use_future);
  // run() leaves the context stopped when it runs out of work. Without the restart, the next
  // poll's run() would return at once and the future would never become ready.
  io.restart();
  io.run();
  try {
    // An exception that escaped the coroutine is rethrown here and becomes an ordinary poll error,
    // so the loop goes on.
    return future.get();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

void lol_adapter_thread(const std::shared_ptr<AdapterStatus>& status,
                        const std::shared_ptr<AdapterSink>& sink, LolOptions options) {
  // Optionals let the construction happen inside the try block while the objects live on for the
  // loop. The client is declared second, so it is destroyed before the context.
  std::optional<asio::io_context> io;
  std::optional<net::HttpClient> client;
  try {
    io.emplace(1);
    net::ClientOptions client_options;
    client_options.timeout = options.request_limit;
    client_options.idle = options.request_limit;
    client_options.trust_loopback = true;
    client.emplace(client_options);
  } catch (const std::exception& e) {
    status->set_error(std::string(e.what()));
    return;
  }
  // An address in the options wins over the environment, which wins over the default. It is read
  // once, before the loop.
  const std::string base_url = options.base_url.empty() ? lol_base_url() : options.base_url;
  LolState state;
  for (;;) {
    if (status->stop_requested()) return;
    std::expected<json::Value, std::string> polled =
        run_poll(*io, state, *client, options, base_url);
    if (!polled) {
      // Must be read before the next line clears the file. The reset makes the next match look up
      // its player and team anew.
      const bool was_in_match = status->file().has_value();
      status->set_file(std::nullopt);
      if (was_in_match) state = LolState{};
      if (status->wait_unless_stopped(options.after_failure)) return;
      continue;
    }
    status->lines_seen.fetch_add(1);
    // The file is empty on the first good poll and after any failed one, so the message appears
    // once per run of good polls.
    if (!status->file()) {
      sink->emit(ActivityKind::config, "Adapter League of Legends: match detected");
    }
    status->set_file(fmt::format("{} in a match", state.active_player.value_or("player")));
    // Cleared before the moments are pushed, so that an error from a push below stays visible
    // until a later good poll.
    status->set_error(std::nullopt);
    for (GameMoment& moment : parse_lol_events(state, *polled)) {
      // Counted before the push, so a moment that the sink refuses is included; the ones after it
      // are still pushed.
      status->events_fired.fetch_add(1);
      status->set_last_event(moment.event_id);
      auto pushed = sink->push_moment(moment.event_id, std::move(moment.context));
      if (!pushed) status->set_error(std::move(pushed.error()));
    }
    if (status->wait_unless_stopped(options.after_success)) return;
  }
}

AdapterKind lol_adapter_kind(LolOptions options) {
  AdapterKind kind;
  kind.thread_name = [](const LogAdapter&) { return std::string("kestrelon-adapter-lol"); };
  kind.prepare = [options](const LogAdapter&, const std::shared_ptr<AdapterStatus>& status,
                           const std::shared_ptr<AdapterSink>& sink) -> std::function<void()> {
    // Captures copies of the options and the shared pointers, so the status and sink stay alive as
    // long as this function does.
    return [options, status, sink] { lol_adapter_thread(status, sink, options); };
  };
  return kind;
}

}  // namespace kestrelon
