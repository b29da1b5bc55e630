// The game-state endpoints: the games cannot send headers of our choosing, so the token
// travels inside the posted document, at auth.token.
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"
#include "api/api_session.hpp"

namespace kestrelon::api_detail {

namespace {

bool document_token_matches(const json::Value& document, std::string_view token) {
  const json::Value* auth = document.find("auth");
  if (auth == nullptr || !auth->is_object()) return false;
  const json::Value* given = auth->find("token");
  if (given == nullptr || !given->is_string()) return false;
  return constant_time_equal(given->as_string(), token);
}

}  // namespace

Response handle_gsi(const ApiState& state, GsiGame game, std::string_view body) {
  auto document = parse_json_body(body);
  if (!document) return document.error();
  if (state.token && !document_token_matches(*document, *state.token)) {
    return error_reply(401, "bad or missing auth.token in GSI payload");
  }
  const std::uint64_t events = state.session->handle_gsi(game, *document);
  json::Object o;
  o.set("events", events);
  o.set("status", "ok");
  return json_reply(200, json::Value(std::move(o)));
}

}  // namespace kestrelon::api_detail
