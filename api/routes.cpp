/*
 * Serves a request in two steps: plan_request looks at the request head alone and yields a Plan
 * with either a finished response or a route, and run_route then calls that route's handler with
 * the body. Because of this split, host, token and content type are judged before a body is read,
 * and the plan's read_body tells whether one is wanted. The api_detail helpers build the JSON and
 * plain-text replies for both steps. Nothing is kept here between requests: the token and the
 * session come in with ApiState.
 */
#include "api/routes.hpp"

#include <array>

#include <fmt/format.h>

#include "api/api_session.hpp"
#include "api/overlay.hpp"
#include "api/query.hpp"
#include "api/routes_handlers.hpp"
#include "core/utf8.hpp"

namespace kestrelon {
namespace {

using api_detail::error_reply;
using api_detail::json_reply;

constexpr std::string_view kTokenRefusal =
    "missing or wrong token — copy it from Kestrelon › Triggers and send it as "
    "`Authorization: Bearer <token>` or `?token=<token>`";

// Guards the two token headers: a value with any other byte is passed over by token_matches, which
// then tries the next place a token may be in.
bool is_visible_or_tab(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7E))) return false;
  }
  return true;
}

// HTTP's optional white space around a header value or a media type's parts is spaces
// and tabs only.
std::string_view trim_blank(std::string_view s) {
  return utf8::trim_ascii(s, " \t");
}

Response token_refusal() {
  Response r = error_reply(401, kTokenRefusal);
  r.cors = true;
  return r;
}

Response method_not_allowed(std::string allow, bool cors) {
  Response r;
  r.status = 405;
  r.allow = std::move(allow);
  r.cors = cors;
  return r;
}

Response unsupported_media_type() {
  Response r =
      api_detail::text_refusal(415, "Expected request with `Content-Type: application/json`");
  r.cors = true;
  return r;
}

Response forbidden_host() {
  return api_detail::text_refusal(403, "Forbidden: the Host header does not name this server");
}

// Given for any path and before the token check, because browsers send a preflight without the
// Authorization header.
Response preflight() {
  Response r;
  r.status = 200;
  r.cors = true;
  r.preflight = true;
  return r;
}

struct OpenGet {
  std::string_view path;
  Route route;
};
// The open read-only routes. They carry no cross-origin headers: any web page in the
// streamer's browser could otherwise read the settings and the transcribed speech.
constexpr std::array<OpenGet, 6> kOpenGets{{{"/", Route::index},
                                            {"/status", Route::status},
                                            {"/content", Route::content},
                                            {"/events", Route::events},
                                            {"/devices", Route::devices},
                                            {"/overlay", Route::overlay}}};

// Wraps a response that is already complete, so no route has to run.
Plan answer(Response r) {
  Plan p;
  p.answer = std::move(r);
  return p;
}

Plan run(Route route, bool read_body, bool cors) {
  Plan p;
  p.route = route;
  p.read_body = read_body;
  p.cors = cors;
  return p;
}

// A protected route that reads a JSON body: its content type is checked before the
// body is read.
Plan json_route(Route route, const RequestHead& head) {
  // A missing content type is refused like a wrong one, so a handler behind this gets only bodies
  // that were declared as JSON.
  if (!head.content_type || !is_json_content_type(*head.content_type)) {
    return answer(unsupported_media_type());
  }
  return run(route, true, true);
}

}  // namespace

// The arguments are not interchangeable: b is the configured token and sets the number of rounds,
// a is the candidate. A length difference is recorded at the start, so "abcd" against "abc" fails
// although the three compared bytes agree. A shorter candidate is padded with zero bytes instead
// of being read past its end.
bool constant_time_equal(std::string_view a, std::string_view b) {
  // Every byte of the configured token is looked at whatever the candidate holds, so the
  // time taken does not tell how much of a guess was right.
  volatile unsigned char diff = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < b.size(); ++i) {
    const unsigned char x = i < a.size() ? static_cast<unsigned char>(a[i]) : 0;
    diff = diff | static_cast<unsigned char>(x ^ static_cast<unsigned char>(b[i]));
  }
  return diff == 0;
}

// The first usable place decides alone: a Bearer value, then the token header, then the query. A
// wrong Bearer token is therefore refused even when the query holds the right one. With no token
// configured every request passes.
bool token_matches(const ApiState& state, const RequestHead& head) {
  if (!state.token) return true;
  const std::string_view token = *state.token;
  if (head.authorization && is_visible_or_tab(*head.authorization)) {
    const std::string_view v = *head.authorization;
    // "Bearer " is seven characters long, hence substr(7). Another scheme, such as Basic, does not
    // refuse the request but falls through to the token header and the query.
    if (v.size() >= 7 && (v.starts_with("Bearer ") || v.starts_with("bearer "))) {
      return constant_time_equal(trim_blank(v.substr(7)), token);
    }
  }
  if (head.token_header && is_visible_or_tab(*head.token_header)) {
    return constant_time_equal(trim_blank(*head.token_header), token);
  }
  if (!head.query) return false;
  std::optional<std::string> candidate;
  for (auto& pair : parse_query(*head.query)) {
    // Names arrive decoded, so "%74oken=x" counts as a token here, also when looking for a
    // repeated one.
    if (pair.name != "token") continue;
    if (candidate) return false;  // a repeated token never passes
    candidate = std::move(pair.value);
  }
  return candidate && constant_time_equal(*candidate, token);
}

// Parameters after ";" are dropped and case is ignored. For "application/vnd.api+json;
// charset=utf-8" the subtype is "vnd.api+json", whose last five characters match "+json";
// "text/json" fails on its type.
bool is_json_content_type(std::string_view value) {
  std::string_view media = value.substr(0, value.find(';'));
  media = trim_blank(media);
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view type = trim_blank(media.substr(0, slash));
  const std::string_view subtype = trim_blank(media.substr(slash + 1));
  if (!utf8::ascii_iequals(type, "application") || subtype.empty()) return false;
  if (utf8::ascii_iequals(subtype, "json")) return true;
  return subtype.size() >= 5 && utf8::ascii_iequals(subtype.substr(subtype.size() - 5), "+json");
}

// The port is required: for port 8080, "localhost:8080" passes and a bare "localhost" does not.
// The colon in the suffix keeps "localhost:18080" from matching.
bool host_is_own(std::string_view host, std::uint16_t port) {
  const std::string suffix = fmt::format(":{}", port);
  if (!host.ends_with(suffix)) return false;
  const std::string_view name = host.substr(0, host.size() - suffix.size());
  return name == "127.0.0.1" || utf8::ascii_iequals(name, "localhost");
}

// "/gsi/cs2" gives "cs2", while "/gsi/" and "/gsi/a/b" give nothing. The result is a view into
// path, so it must not outlive it.
std::optional<std::string_view> game_of_path(std::string_view path) {
  constexpr std::string_view kPrefix = "/gsi/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  const std::string_view game = path.substr(kPrefix.size());
  if (game.empty() || game.find('/') != std::string_view::npos) return std::nullopt;
  return game;
}

// The order of the checks is the access policy. Whatever returns before token_matches is reachable
// without a token, so a new protected route belongs below that call.
Plan plan_request(const ApiState& state, const RequestHead& head, std::uint16_t port) {
  // A page on another site that got its name to resolve to 127.0.0.1 (DNS rebinding)
  // reaches this server as its "own" origin; its requests still carry its host name.
  if (!head.host || !host_is_own(*head.host, port)) return answer(forbidden_host());
  if (head.method == "OPTIONS") return answer(preflight());

  const bool is_get = head.method == "GET" || head.method == "HEAD";
  const bool is_post = head.method == "POST";
  const std::string_view path = head.path;

  for (const auto& open : kOpenGets) {
    if (open.path == path) {
      // A wrong method on an open path gets its 405 here, without a token and without cross-origin
      // headers.
      if (!is_get) return answer(method_not_allowed("GET,HEAD", false));
      return run(open.route, false, false);
    }
  }
  // Only reading the settings is open; a POST to the same path goes on to the token check below.
  if (path == "/config" && is_get) return run(Route::get_config, false, false);
  // A game the session does not know falls through, so its path gets 401 without the token and 404
  // with it, like any unknown path.
  if (const auto game = game_of_path(path); game && state.session->has_game(*game)) {
    if (!is_post) return answer(method_not_allowed("POST", true));
    return json_route(Route::game_state, head);
  }

  // Everything else, unknown paths included, is behind the token.
  if (!token_matches(state, head)) return answer(token_refusal());
  if (path == "/trigger") {
    if (is_get) return run(Route::trigger_get, false, true);
    if (is_post) return json_route(Route::trigger_post, head);
    return answer(method_not_allowed("GET,HEAD,POST", true));
  }
  if (path == "/config") {
    if (is_post) return json_route(Route::post_config, head);
    // GET and HEAD were already served above the token check but still belong in the list of
    // allowed methods.
    return answer(method_not_allowed("GET,HEAD,POST", true));
  }
  if (path == "/transcript" || path == "/mute" || path == "/unmute") {
    if (!is_post) return answer(method_not_allowed("POST", true));
    if (path == "/transcript") return json_route(Route::transcript, head);
    if (path == "/unmute") return run(Route::unmute, false, true);
    // The mute length is optional: a request without any content type carries none.
    if (!head.content_type) return run(Route::mute, false, true);
    // Once a content type is given it has to be JSON. The plan's read_body then tells handle_mute
    // whether a body was read.
    return json_route(Route::mute, head);
  }
  Response not_found;
  not_found.status = 404;
  not_found.cors = true;
  return answer(std::move(not_found));
}

// When over_limit is set the reason is ignored and the reply is a 413 with a fixed text; otherwise
// the reason goes into a 400.
Response body_read_refusal(bool over_limit, std::string_view reason) {
  Response r = api_detail::text_refusal(
      over_limit ? 413 : 400,
      fmt::format("Failed to buffer the request body: {}",
                  over_limit ? std::string_view("length limit exceeded") : reason));
  r.cors = true;
  return r;
}

namespace {

// Text for the index reply only; routing does not consult it, so a new route must be added here by
// hand. The array size must grow with it, or the extra entry will not compile.
constexpr std::array<std::string_view, 15> kEndpoints{
    "GET /status",
    "GET /trigger?event=kill",
    "GET /trigger?event=custom&context=fell+off+a+cliff",
    "POST /trigger {event, context?, priority?}",
    "POST /transcript {text}",
    "POST /mute {seconds}",
    "POST /unmute",
    "GET /config",
    "POST /config",
    "GET /content",
    "GET /events (SSE)",
    "GET /devices",
    "GET /overlay",
    "POST /gsi/cs2 (CS2 game state integration)",
    "POST /gsi/dota2 (Dota 2 game state integration)",
};

Response handle_index() {
  json::Array endpoints;
  for (const auto e : kEndpoints)
    endpoints.emplace_back(e);
  json::Object o;
  o.set("endpoints", std::move(endpoints));
  o.set("name", "kestrelon");
  return json_reply(200, json::Value(std::move(o)));
}

// Produces only the head of the event stream: the body stays empty and the stream flag marks the
// response as one that continues.
Response handle_events_head() {
  Response r;
  r.content_type = "text/event-stream";
  r.cache_control = "no-cache";
  r.stream = true;
  return r;
}

Response handle_overlay() {
  Response r;
  r.content_type = "text/html; charset=utf-8";
  r.body = std::string(overlay_page());
  return r;
}

// Looks only at the route and never at plan.answer, so a plan that already holds an answer must be
// dealt with before coming here.
Response route_reply(const ApiState& state, const Plan& plan, const RequestHead& head,
                     std::string_view body) {
  using namespace api_detail;
  ApiSession& session = *state.session;
  switch (plan.route) {
    case Route::index:
      return handle_index();
    case Route::status:
      return json_reply(200, session.status());
    case Route::get_config: {
      Response r;
      r.content_type = "application/json";
      r.body = session.config_text();
      return r;
    }
    case Route::post_config:
      return handle_post_config(state, body);
    case Route::content:
      return json_reply(200, session.content());
    case Route::events:
      return handle_events_head();
    case Route::devices:
      return json_reply(200, session.devices());
    case Route::overlay:
      return handle_overlay();
    case Route::trigger_get:
      return handle_trigger_get(state, head);
    case Route::trigger_post:
      return handle_trigger_post(state, body);
    case Route::transcript:
      return handle_transcript(state, body);
    case Route::mute:
      return handle_mute(state, plan.read_body, body);
    case Route::unmute:
      return handle_unmute(state);
    case Route::game_state:
      // The game name is cut from the path again because the plan does not carry it.
      return handle_gsi(state, game_of_path(head.path).value_or(""), body);
  }
  // Reached only if the route matches none of the cases above.
  return error_reply(500, "unknown route");
}

}  // namespace

// A route not named here counts as one that does not block, so a new slow one has to be added.
bool route_blocks(Route route) {
  return route == Route::devices || route == Route::post_config;
}

// The plan's cors flag overwrites whatever the handler set, so a handler's error replies get the
// same cross-origin treatment as its successes.
Response run_route(const ApiState& state, const Plan& plan, const RequestHead& head,
                   std::string_view body) {
  Response r = route_reply(state, plan, head, body);
  r.cors = plan.cors;
  return r;
}

namespace api_detail {

Response json_reply(unsigned status, const json::Value& value) {
  Response r;
  r.status = status;
  r.content_type = "application/json";
  r.body = json::write(value);
  return r;
}

Response error_reply(unsigned status, std::string_view message) {
  json::Object o;
  o.set("message", message);
  o.set("status", "error");
  return json_reply(status, json::Value(std::move(o)));
}

Response text_refusal(unsigned status, std::string text) {
  Response r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(text);
  return r;
}

// On failure the error side already holds the finished 400 response, which a handler can return
// unchanged.
std::expected<json::Value, Response> parse_json_body(std::string_view body) {
  auto value = json::parse(body);
  if (!value) {
    return std::unexpected(text_refusal(
        400, fmt::format("Failed to parse the request body as JSON: {}", value.error().text())));
  }
  // The parser's result has a different error type, so the value is moved out into a new expected.
  return std::move(*value);
}

// For a body that is valid JSON but does not fit the expected data: 422, where parse_json_body
// gives 400 for text that is not JSON.
Response data_refusal(const json::Error& error) {
  return text_refusal(
      422,
      fmt::format("Failed to deserialize the JSON body into the target type: {}", error.text()));
}

Response query_refusal(std::string_view reason) {
  return text_refusal(400, fmt::format("Failed to deserialize query string: {}", reason));
}

}  // namespace api_detail
}  // namespace kestrelon
