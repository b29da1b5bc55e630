/*
 * Applies a posted configuration: the body's syntax is checked first, then the session takes the
 * update and its outcome picks 422, 400 or 200.
 */
#include "api/api_session.hpp"
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"

namespace kestrelon::api_detail {

Response handle_post_config(const ApiState& state, std::string_view body) {
  // Only the verdict is used; the session gets the raw text, not this parsed value.
  if (auto syntax = parse_json_body(body); !syntax) return syntax.error();
  ConfigUpdate update = state.session->update_config(body);
  switch (update.kind) {
    case ConfigUpdate::Kind::data_error:
      return text_refusal(
          422, "Failed to deserialize the JSON body into the target type: " + update.message);
    case ConfigUpdate::Kind::session_error:
      return error_reply(400, update.message);
    case ConfigUpdate::Kind::ok:
      break;
  }
  json::Object o;
  o.set("config", std::move(update.config));
  o.set("status", "ok");
  return json_reply(200, json::Value(std::move(o)));
}

}  // namespace kestrelon::api_detail
