// The local API's router, apart from the transport: which route a request goes to, the
// Host, cross-origin and token layers, the body and query refusals, and the handlers'
// replies. server.cpp reads requests off the socket and writes what this decides.
//
// Everything here is a pure function of the state and the request (the handlers call
// into the session, which is thread-safe); any number of requests run it at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/server.hpp"

namespace kestrelon {

// The largest request body accepted.
inline constexpr std::uint64_t kMaxBodyBytes = 2 * 1024 * 1024;

enum class Route : std::uint8_t {
  index,
  status,
  get_config,
  post_config,
  content,
  events,
  devices,
  overlay,
  trigger_get,
  trigger_post,
  transcript,
  mute,
  unmute,
  // POST /gsi/{game}: a game-state post of a game the session takes.
  game_state,
};

// What the router reads of a request: the method, the target split at "?", and the
// first value of each header it looks at.
struct RequestHead {
  std::string_view method;
  std::string_view path;
  std::optional<std::string_view> query;  // the text after "?", when there is one
  std::optional<std::string_view> host;
  std::optional<std::string_view> authorization;
  std::optional<std::string_view> token_header;  // x-kestrelon-token
  std::optional<std::string_view> content_type;
};

struct Response {
  unsigned status = 200;
  // Empty: no content-type header. Always one of the fixed texts of the routes.
  std::string_view content_type;
  std::string body;
  std::optional<std::string> allow;
  bool cors = false;  // the cross-origin headers go with it
  // OPTIONS: also the allow-methods and allow-headers headers
  bool preflight = false;
  // The event stream: the head is written and the stream follows (GET only).
  bool stream = false;
  std::optional<std::string> cache_control;
};

// The first step: either an answer now (a refusal, a preflight) or a route to run,
// with whether its body is to be read as JSON.
struct Plan {
  std::optional<Response> answer;
  Route route = Route::index;
  bool read_body = false;  // the route reads a JSON body (its content type was checked)
  bool cors = false;
};

Plan plan_request(const ApiState& state, const RequestHead& head, std::uint16_t port);

// Whether the route's handler may block on the sound server (it lists devices or opens
// the output): the server runs it on ApiState::blocking.
bool route_blocks(Route route);

// Runs a planned route on the body read for it (empty when it reads none). The event
// stream's answer is only its head (Response::stream); the server streams after it.
Response run_route(const ApiState& state, const Plan& plan, const RequestHead& head,
                   std::string_view body);

// The refusal of a body that could not be buffered: 413 over the limit, else 400.
Response body_read_refusal(bool over_limit, std::string_view reason);

// The game of a game-state path (/gsi/{game}); none for another path.
std::optional<std::string_view> game_of_path(std::string_view path);

// Exposed for the fuzz targets and tests.
bool token_matches(const ApiState& state, const RequestHead& head);
bool constant_time_equal(std::string_view a, std::string_view b);
bool is_json_content_type(std::string_view value);
bool host_is_own(std::string_view host, std::uint16_t port);

}  // namespace kestrelon
