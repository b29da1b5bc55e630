// The routes that act on the live session: trigger (query or JSON body), transcript, mute
// and unmute. Each reads at most one input, makes one session call and answers at once.
#include "api/api_bodies.hpp"
#include "api/api_session.hpp"
#include "api/routes.hpp"
#include "api/routes_handlers.hpp"
#include "core/prompt.hpp"

namespace kestrelon::api_detail {

namespace {

json::Value status_ok() {
  json::Object o;
  o.set("status", "ok");
  return json::Value(std::move(o));
}

Response handle_trigger(const ApiState& state, TriggerParams params) {
  std::string event = params.event.value_or("custom");
  if (event == "custom" && (!params.context || trim_unicode_white(*params.context).empty())) {
    return error_reply(400, "custom triggers need a context");
  }
  auto pushed = state.session->push_event(params.source.value_or(TriggerSource::webhook), event,
                                          std::move(params.context), params.priority);
  if (!pushed) return error_reply(400, pushed.error());
  json::Object o;
  o.set("event", std::move(event));
  o.set("status", "queued");
  return json_reply(200, json::Value(std::move(o)));
}

}  // namespace

Response handle_trigger_get(const ApiState& state, const RequestHead& head) {
  auto params = read_trigger_query(head.query.value_or(std::string_view()));
  if (!params) return query_refusal(params.error().text());
  return handle_trigger(state, std::move(*params));
}

Response handle_trigger_post(const ApiState& state, std::string_view body) {
  auto params = read_json_body<TriggerParams>(body, read_trigger_body);
  if (!params) return params.error();
  return handle_trigger(state, std::move(*params));
}

Response handle_transcript(const ApiState& state, std::string_view body) {
  auto transcript = read_json_body<TranscriptBody>(body, read_transcript_body);
  if (!transcript) return transcript.error();
  auto triggered = state.session->handle_heard_text(std::move(transcript->text));
  if (!triggered) return error_reply(400, triggered.error());
  json::Object o;
  o.set("status", "ok");
  o.set("triggered", *triggered);
  return json_reply(200, json::Value(std::move(o)));
}

Response handle_mute(const ApiState& state, bool has_body, std::string_view body) {
  std::uint64_t seconds = MuteBody{}.seconds;
  if (has_body) {
    auto mute = read_json_body<MuteBody>(body, read_mute_body);
    if (!mute) return mute.error();
    seconds = mute->seconds;
  }
  // The session holds a mute too long for its clock until unmute, so any count is safe.
  state.session->mute_for(seconds);
  json::Object o;
  o.set("seconds", seconds);
  o.set("status", "muted");
  return json_reply(200, json::Value(std::move(o)));
}

Response handle_unmute(const ApiState& state) {
  state.session->unmute();
  return json_reply(200, status_ok());
}

}  // namespace kestrelon::api_detail
