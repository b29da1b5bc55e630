// The commands of the triggers view's game adapters: the list of adapter definitions with
// what each is doing now, and the game-state integration files that Counter-Strike 2 and
// Dota 2 need to post to the local API. All run on the main thread; the files fail only
// while the local API is not listening, as they would name a port that nobody serves.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "commands/command.hpp"

namespace kestrelon::commands {

// Every adapter definition of the content roots in id order, with its enabled flag, its
// live status and the log file it would read now.
Reply list_adapters(AppState& state, const Args& args);
// The Counter-Strike 2 game-state configuration file, with the local API's address (the
// port it listens on) and token, as text.
Reply gsi_cs2_cfg(AppState& state, const Args& args);
// The Dota 2 game-state configuration file, as text.
Reply gsi_dota2_cfg(AppState& state, const Args& args);

// The two files' texts for a token and the API's port.
std::string gsi_cs2_config_text(std::string_view token, std::uint16_t port);
std::string gsi_dota2_config_text(std::string_view token, std::uint16_t port);

}  // namespace kestrelon::commands
