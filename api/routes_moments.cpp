// Temporary until the request-body records land.
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"
#include "api/server_session.hpp"

namespace kestrelon::api_detail {
Response handle_trigger_get(const ApiState&, const RequestHead&) {
  return error_reply(501, "x");
}
Response handle_trigger_post(const ApiState&, std::string_view) {
  return error_reply(501, "x");
}
Response handle_transcript(const ApiState&, std::string_view) {
  return error_reply(501, "x");
}
Response handle_mute(const ApiState& state, bool, std::string_view) {
  state.session->mute_for(60);
  return error_reply(501, "x");
}
Response handle_unmute(const ApiState& state) {
  state.session->unmute();
  json::Object o;
  o.set("status", "ok");
  return json_reply(200, json::Value(std::move(o)));
}
}  // namespace kestrelon::api_detail
