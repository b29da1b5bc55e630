// What the session keeps of the games' game-state posts, and the moments a post yields;
// the game readers (integrations/games) fill them in through the session's hooks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/json.hpp"

namespace kestrelon {

// A moment that a game-state post produced.
struct GameMoment {
  std::string event_id;
  std::optional<std::string> context;
};

// What the session keeps per game of the game-state posts. The comparison of a post with
// the previous one is the game reader's; the session only guards and reports the state.
struct GsiState {
  std::optional<std::uint64_t> last_post_ms;
  std::optional<std::string> last_event;
  std::optional<std::string> player;
  // The map for Counter-Strike 2, the hero for Dota 2.
  std::optional<std::string> second;
  std::uint64_t posts = 0;
  std::uint64_t moments = 0;
  std::optional<json::Value> previous;
};

}  // namespace kestrelon
