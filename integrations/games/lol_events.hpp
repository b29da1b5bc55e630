// What the League of Legends live client's documents mean for the co-host: who the
// streamer is and on which team, and which events of the match's list are new moments.
//
// The adapter's thread owns its LolState alone; everything here is a pure function of
// the state and the documents and never fails: a document of an unexpected shape gives
// empty names, no team or no moments.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/json.hpp"
#include "session/game_state.hpp"

namespace kestrelon {

struct LolState {
  // The lowest EventID still to be reported; absent until the match's first event list.
  std::optional<std::int64_t> next_event_id;
  // The active player's normalised name; absent until the player list was first read.
  std::optional<std::string> active_player;
  // The active player's `team` as the player list gives it ("ORDER", "CHAOS").
  std::optional<std::string> team;
  // Normalised player name to team.
  std::unordered_map<std::string, std::string> roster;
  bool first_blood_taken = false;
};

// The text before the first "#", trimmed of white space and lower-cased, so that a name
// with a tag, padded or in capitals compares equal to the bare name.
std::string normalise_lol_name(std::string_view name);

// Rebuilds the roster from the player list and finds the active player's team.
void find_lol_team(LolState& state, std::string_view active_name, const json::Value& players);

bool is_active_player(const LolState& state, std::string_view name);

// The moments of the events not reported yet, in list order. The first list of a match
// only sets the baseline; a list that starts again (a new game) is reported from id 0.
std::vector<GameMoment> parse_lol_events(LolState& state, const json::Value& event_data);

}  // namespace kestrelon
