/*
 * Translates page commands into calls on the live session and its results into JSON replies. Each
 * command that takes arguments reads them all before it touches the session, so a bad argument
 * returns its text and changes nothing. Commands that act reply null, and those that report
 * serialise a snapshot taken at the call. The session, the hotkey supervision, the API token and
 * the port are all reached through AppState.
 */
#include "commands/session_commands.hpp"

#include "core/activity.hpp"
#include "core/product.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"

namespace kestrelon::commands {

Reply mute(AppState& state, const Args& args) {
  auto seconds = args.count("seconds");
  if (!seconds) return std::unexpected(std::move(seconds.error()));
  mute_for(*state.session, *seconds);
  return nullptr;
}

Reply unmute(AppState& state, const Args&) {
  // The qualified name means the session's function, not the command of the same name that
  // encloses this call.
  kestrelon::unmute(*state.session);
  return nullptr;
}

Reply trigger(AppState& state, const Args& args) {
  auto event = args.text("event");
  if (!event) return std::unexpected(std::move(event.error()));
  auto context = args.text_or_null("context");
  if (!context) return std::unexpected(std::move(context.error()));
  auto priority = args.priority_or_null("priority");
  if (!priority) return std::unexpected(std::move(priority.error()));
  // Reached only once all three arguments have been read. The first bad one in the order event,
  // context, priority decides the error text.
  auto pushed =
      push_event(*state.session, TriggerSource::hotkey, *event, std::move(*context), *priority);
  if (!pushed) return std::unexpected(format_session_error(pushed.error()));
  return nullptr;
}

Reply get_status(AppState& state, const Args&) {
  return json::Written::record(status_snapshot(*state.session));
}

Reply get_settings(AppState& state, const Args&) {
  return json::Written::record(settings_snapshot(*state.session));
}

Reply recent_activity(AppState& state, const Args& args) {
  auto count = args.count("count");
  if (!count) return std::unexpected(std::move(count.error()));
  return json::Written::record(recent_entries(*state.session, *count));
}

Reply hotkey_status(AppState& state, const Args&) {
  return json::Written::record(kestrelon::hotkey_status(*state.hotkeys));
}

Reply api_token(AppState& state, const Args&) {
  return json::Value(state.api_token);
}

Reply api_url(AppState& state, const Args&) {
  // Port 0 stands for an API that isn't listening, so no address is built from it.
  if (state.api_port == 0) return std::unexpected(std::string(kApiNotListening));
  return json::Value(local_api_url(state.api_port));
}

}  // namespace kestrelon::commands
