// The game adapters inside the live session: the registry the session holds, the main
// loop's synchronisation, the adapter list with the game-state feeds' status, and the
// installation of all of it (with the two game-state comparisons) into the session's
// hooks.
//
// Thread safety: sync_adapters runs on the session's main loop; list_adapters_status
// may be called from any thread. Lock order: settings (released first), then the
// registry, then each game's state on its own.
#pragma once

#include <memory>
#include <vector>

#include "integrations/games/adapter_registry.hpp"
#include "session/session.hpp"

namespace kestrelon {

// The sink through which a session's adapter threads push moments and activity entries.
// It holds the session weakly: once the session is gone, pushes fail quietly.
std::shared_ptr<AdapterSink> session_adapter_sink(const std::shared_ptr<Session>& session);

// Brings the running adapters in line with the settings' `adapters` list.
void sync_adapters(Session& session);

// The adapter list in id order, with the state of the running adapters and, for the two
// game-state kinds, of their feeds.
std::vector<AdapterInfo> list_adapters_status(Session& session);

// Puts a new registry (with the kinds "log" and "lol_live") and the game-adapter hooks
// (synchronisation, the Counter-Strike 2 and Dota 2 comparisons) into the hooks. Other
// kinds that run a thread are added to hooks.adapter_registry afterwards, before the
// session starts.
void install_game_adapters(SessionHooks& hooks, AdapterRegistryOptions options = {});

}  // namespace kestrelon
