/*
 * Applies settings changes to the live session and lists its content for the page. A change goes
 * through change_settings, and the reply is then read back from the session, not echoed, because
 * an automatic speaker is replaced by the provider set-up's pick.
 */
#include "commands/settings_commands.hpp"

#include "core/settings.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/catalog.hpp"
#include "shell/settings_change.hpp"

namespace kestrelon::commands {

Reply set_settings(AppState& state, const Args& args) {
  auto settings = args.record<SessionSettings>("settings");
  if (!settings) return std::unexpected(std::move(settings.error()));
  if (auto changed = change_settings(state, *settings); !changed)
    return std::unexpected(std::move(changed.error()));
  return json::Written::record(settings_snapshot(*state.session));
}

Reply get_content(AppState& state, const Args&) {
  // The named snapshot holds the content for as long as the catalog is being built from it.
  const ContentSnapshot content = content_snapshot(*state.session);
  return content_catalog(*content);
}

}  // namespace kestrelon::commands
