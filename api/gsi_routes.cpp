// The game-state endpoints: the games cannot send headers of our choosing, so the token
// travels inside the posted document, at auth.token.
#include <fmt/format.h>
#include "api/api_session.hpp"
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"
#include "core/json_input.hpp"

namespace kestrelon::api_detail {

namespace {

bool document_token_matches(const json::Value& document, std::string_view token) {
  const json::Value* auth = document.find("auth");
  if (auth == nullptr || !auth->is_object()) return false;
  const json::Value* given = auth->find("token");
  if (given == nullptr || !given->is_string()) return false;
  return constant_time_equal(given->as_string(), token);
}

json::Result<void> skip_rest(json::TextIn& in, const json::Token& opened) {
  if (opened.tok == json::Tok::Array) {
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = in.skip(); !r) return r;
    }
  }
  if (opened.tok == json::Tok::Object) {
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto r = in.skip(); !r) return r;
    }
  }
  return {};
}

// Whether the document's auth.token is the token, read without building the document:
// the string of the last "token" of the last "auth" object, as the parsed document would
// hold it. A syntax error is the one parse() would report.
json::Result<bool> streamed_token_matches(std::string_view body, std::string_view token) {
  json::TextIn in(body);
  auto top = in.next();
  if (!top) return std::unexpected(top.error());
  std::optional<bool> found;
  if (top->tok == json::Tok::Object) {
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      if (**key != "auth") {
        if (auto r = in.skip(); !r) return std::unexpected(r.error());
        continue;
      }
      found = false;
      auto auth = in.next();
      if (!auth) return std::unexpected(auth.error());
      if (auth->tok != json::Tok::Object) {
        if (auto r = skip_rest(in, *auth); !r) return std::unexpected(r.error());
        continue;
      }
      for (;;) {
        auto inner = in.next_key();
        if (!inner) return std::unexpected(inner.error());
        if (!*inner) break;
        if (**inner != "token") {
          if (auto r = in.skip(); !r) return std::unexpected(r.error());
          continue;
        }
        auto given = in.next();
        if (!given) return std::unexpected(given.error());
        found = given->tok == json::Tok::String && constant_time_equal(given->s, token);
        if (auto r = skip_rest(in, *given); !r) return std::unexpected(r.error());
      }
    }
  } else if (auto r = skip_rest(in, *top); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return found.value_or(false);
}

}  // namespace

Response handle_gsi(const ApiState& state, std::string_view game, std::string_view body) {
  // Anyone on the computer can post here, so a post without the token must cost little:
  // one whose bytes do not hold the token is read as a stream for its auth.token alone
  // (syntax errors still come first), and is refused before any document is built.
  if (state.token && body.find(*state.token) == std::string_view::npos) {
    auto matches = streamed_token_matches(body, *state.token);
    if (!matches) {
      return text_refusal(
          400, fmt::format("Failed to parse the request body as JSON: {}", matches.error().text()));
    }
    if (!*matches) return error_reply(401, "bad or missing auth.token in GSI payload");
  }
  auto document = parse_json_body(body);
  if (!document) return document.error();
  if (state.token && !document_token_matches(*document, *state.token)) {
    return error_reply(401, "bad or missing auth.token in GSI payload");
  }
  const std::uint64_t events = state.session->handle_game_state(game, *document);
  json::Object o;
  o.set("events", events);
  o.set("status", "ok");
  return json_reply(200, json::Value(std::move(o)));
}

}  // namespace kestrelon::api_detail
