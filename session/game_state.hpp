// What the session keeps of the games' game-state posts, and the moments a post yields.
// Each game that posts its state is one feed, registered by the game readers
// (integrations/games) through the session's hooks; the session holds one state per
// registered feed and hands each post to its feed's comparison.
//
// Thread safety: the feeds are fixed when the session is made; each feed's state has its
// own mutex, held for the comparison of one post or a copy of the state, and never
// together with another feed's.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/guarded.hpp"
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
  // The second name the adapter list shows beside the player (a map, a hero).
  std::optional<std::string> second;
  std::uint64_t posts = 0;
  std::uint64_t moments = 0;
  std::optional<json::Value> previous;
};

// Compares a post with the state (which it updates, counters and baseline included) and
// returns the moments it produced; never fails. Runs under the feed's state mutex; the
// clock gives the post's time.
using GameStateParser = std::function<std::vector<GameMoment>(
    GsiState& state, const json::Value& document, const Clock& clock)>;

// One game that posts its state.
struct GameFeed {
  // The game's name in the local API's path (/gsi/{game}).
  std::string game;
  // The adapter whose enabling lets the posts' moments through.
  std::string adapter_id;
  // Starts the error entry of a moment that could not be queued ("{prefix}: {error}").
  std::string error_prefix;
  GameStateParser parse;
};

// The registered feeds, each with its state.
class GameStates {
 public:
  struct Feed {
    explicit Feed(GameFeed definition) : definition(std::move(definition)) {}
    const GameFeed definition;
    Guarded<GsiState> state;
  };

  explicit GameStates(const std::vector<GameFeed>& feeds);
  GameStates(const GameStates&) = delete;
  GameStates& operator=(const GameStates&) = delete;

  // The feed of the game; none when no feed of that name is registered.
  Feed* find(std::string_view game);
  const Feed* find(std::string_view game) const;

 private:
  // A deque: the feeds never move, their states are locked in place.
  std::deque<Feed> feeds_;
};

}  // namespace kestrelon
