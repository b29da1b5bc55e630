/*
 * Runs the installers of the session's parts one after another on the same hooks, then hands the
 * caller the registry that the last of them, for game adapters, returns.
 */
#include "shell/session_parts.hpp"

#include "integrations/games/session_adapters.hpp"
#include "integrations/obs/obs_task.hpp"
#include "session/clips/clips.hpp"
#include "session/listen/listen_hooks.hpp"
#include "session/stingers/stinger_render.hpp"
#include "session/viewer/viewer_relay.hpp"

namespace kestrelon {

std::shared_ptr<AdapterRegistry> install_session_parts(SessionHooks& hooks) {
  install_listen_hooks(hooks);
  install_clip_hooks(hooks);
  install_stinger_hooks(hooks);
  install_viewer_hooks(hooks);
  install_obs_hooks(hooks);
  return install_game_adapters(hooks);
}

}  // namespace kestrelon
