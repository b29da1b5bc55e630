// The game adapters inside the live session: the game-state feeds, the registry of the
// adapters that run a thread, the main loop's synchronisation, the adapter list with the
// feeds' status, and the installation of all of it into the session's hooks.
//
// Thread safety: sync_adapters runs on the session's main loop; list_adapters_status
// may be called from any thread. Lock order: settings (released first), then the
// registry, then each feed's state on its own.
#pragma once

#include <memory>
#include <vector>

#include "integrations/games/adapter_registry.hpp"
#include "session/session.hpp"

namespace kestrelon {

// The sink through which a session's adapter threads push moments and activity entries.
// It holds the session weakly: once the session is gone, pushes fail quietly.
std::shared_ptr<AdapterSink> session_adapter_sink(const std::shared_ptr<Session>& session);

// The games that post their state, one feed each: Counter-Strike 2 ("cs2") and Dota 2
// ("dota2"). An adapter definition of kind "gsi_{game}" is listed with its feed's status.
std::vector<GameFeed> game_feeds();

// Brings the registry's running adapters in line with the settings' `adapters` list.
void sync_adapters(Session& session, AdapterRegistry& registry);

// The adapter list in id order, with the state of the adapters running in the registry
// (none: no adapter runs) and, for the game-state kinds, of their feeds.
std::vector<AdapterInfo> list_adapters_status(Session& session, AdapterRegistry* registry);

// Registers the game-state feeds and the synchronisation of a new registry (with the
// kinds "log" and "lol_live") into the hooks, and returns the registry for the adapter
// list. Other kinds that run a thread are added to it afterwards, before the session
// starts. The registry's threads end with the last of the session and the returned share.
std::shared_ptr<AdapterRegistry> install_game_adapters(SessionHooks& hooks,
                                                       AdapterRegistryOptions options = {});

}  // namespace kestrelon
