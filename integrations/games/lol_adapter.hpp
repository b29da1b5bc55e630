// The League of Legends live-client adapter: a thread that polls the game client's
// local HTTPS service for the active player, the player list and the match's events,
// and turns new events into moments.
//
// The thread ("kestrelon-adapter-lol") drives one request at a time on a single-thread
// runtime of its own. It waits 1 s after a successful poll and 3 s after a failed one,
// and ends at its next check of the status's stop flag. The live client's certificate
// is self-signed, so it is not verified for a loopback host; any other host named by
// KESTRELON_LOL_URL is verified like every other TLS peer.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "integrations/games/adapter_registry.hpp"
#include "integrations/games/lol_events.hpp"
#include "net/http_client.hpp"

namespace kestrelon {

inline constexpr std::string_view kLolDefaultUrl = "https://127.0.0.1:2999/liveclientdata";

struct LolOptions {
  std::chrono::milliseconds after_success = std::chrono::seconds(1);
  std::chrono::milliseconds after_failure = std::chrono::seconds(3);
  // One request, from connecting to the end of the body.
  std::chrono::milliseconds request_limit = std::chrono::seconds(2);
  std::size_t max_body = 4 * 1024 * 1024;
  // The base URL; lol_base_url() when empty.
  std::string base_url;
};

// KESTRELON_LOL_URL when it is set and valid UTF-8, taken as it is; else the default.
std::string lol_base_url();

// One GET, its body parsed as one JSON value. Statuses 400-599, a body over the limit
// and a body that is not one JSON document are failures.
boost::asio::awaitable<std::expected<json::Value, std::string>> lol_get(
    const net::HttpClient& client, std::string url, std::size_t max_body);

// One poll: the active player and the player list while no team is known, then the
// event list, which is the result.
boost::asio::awaitable<std::expected<json::Value, std::string>> poll_lol(
    LolState& state, const net::HttpClient& client, std::string base_url, std::size_t max_body);

// The thread's body; returns when the stop flag is seen.
void lol_adapter_thread(const std::shared_ptr<AdapterStatus>& status,
                        const std::shared_ptr<AdapterSink>& sink, LolOptions options);

// The registry's kind "lol_live".
AdapterKind lol_adapter_kind(LolOptions options);

}  // namespace kestrelon
