/*
 * Copies the registered feeds into per-game states once, then finds them by exact, case-sensitive
 * name.
 */
#include "session/game_state.hpp"

namespace kestrelon {

GameStates::GameStates(const std::vector<GameFeed>& feeds) {
  for (const GameFeed& feed : feeds)
    feeds_.emplace_back(feed);
}

GameStates::Feed* GameStates::find(std::string_view game) {
  // Scans in registration order, so of two feeds with the same name the first wins.
  for (Feed& feed : feeds_)
    if (feed.definition.game == game) return &feed;
  return nullptr;
}

const GameStates::Feed* GameStates::find(std::string_view game) const {
  for (const Feed& feed : feeds_)
    if (feed.definition.game == game) return &feed;
  return nullptr;
}

}  // namespace kestrelon
