// The comparisons of the game-state feeds: each post of Counter-Strike 2 or Dota 2 is
// compared with the previous one, and what changed becomes moments (a kill, a death, a
// round or a game won or lost).
//
// Both functions run under the game's state mutex, held by the caller; they are pure
// apart from the state and the clock (whose wall time dates the post), accept a document
// of any shape and never fail: a missing or mistyped field only suppresses the moment
// that needs it.
//
// Thread safety: only the caller's state is written, under the game's state mutex.
#pragma once

#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"
#include "session/game_state.hpp"

namespace kestrelon {

std::vector<GameMoment> parse_cs2_state(GsiState& state, const json::Value& payload,
                                        const Clock& clock);
std::vector<GameMoment> parse_dota2_state(GsiState& state, const json::Value& payload,
                                          const Clock& clock);

}  // namespace kestrelon
