/*
 * Turns successive game-state posts into moments by comparing each post with the one kept in the
 * state. Both parsers first update the post count, time and names, then return early with no
 * moments if there is nothing to compare with. Otherwise they test one kind of change after
 * another, and the order of the tests is the order of the moments. Every return goes through
 * finish(), which makes the current post the baseline for the next. Fields are read through
 * helpers that give null or nullopt for what is absent or of the wrong type.
 */
#include "integrations/games/gsi_compare.hpp"

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace kestrelon {

namespace {

// A missing step gives null instead of an error, so lookups can be passed straight to as_i64() or
// as_text().
const json::Value* at(const json::Value& doc, std::string_view a, std::string_view b) {
  const json::Value* v = doc.find(a);
  return v == nullptr ? nullptr : v->find(b);
}
const json::Value* at(const json::Value& doc, std::string_view a, std::string_view b,
                      std::string_view c) {
  const json::Value* v = at(doc, a, b);
  return v == nullptr ? nullptr : v->find(c);
}

// Accepts both integer kinds but no floats: 2.0 gives nullopt, and so does an unsigned
// 9223372036854775808, which is one more than the signed maximum.
std::optional<std::int64_t> as_i64(const json::Value* v) {
  if (v == nullptr) return std::nullopt;
  if (v->kind() == json::Kind::Int) return v->as_int();
  if (v->kind() == json::Kind::UInt &&
      v->as_uint() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return static_cast<std::int64_t>(v->as_uint());
  }
  return std::nullopt;
}

// The view borrows from the document, so it must not be used once that document is replaced or
// destroyed.
std::optional<std::string_view> as_text(const json::Value* v) {
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->as_string());
}

// Copies the text, because the state outlives the payload that the view points into.
std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

// Folds only A to Z, whatever the locale, so "CT" equals "ct"; other bytes must match exactly. The
// size check also keeps b[i] in range.
bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Removes every leading repetition of the prefix and turns "_" into spaces.
std::string display_name(std::string_view name, std::string_view prefix) {
  // The prefix must not be empty, or this loop would never end. "weapon_weapon_" loses both
  // repetitions and leaves an empty name.
  while (name.starts_with(prefix))
    name.remove_prefix(prefix.size());
  std::string out(name);
  for (char& c : out)
    if (c == '_') c = ' ';
  return out;
}

// Must come last: replacing previous invalidates the callers' prev reference and the views read
// from it. A post without moments leaves last_event as it was.
void finish(GsiState& state, const json::Value& payload, const std::vector<GameMoment>& moments) {
  state.previous = payload;
  if (!moments.empty()) state.last_event = moments.back().event_id;
  state.moments += moments.size();
}

// The weapon in the player's hands: the first weapon, in key order, whose state is
// "active".
std::optional<std::string> active_weapon(const json::Value& payload) {
  const json::Value* weapons = at(payload, "player", "weapons");
  if (weapons == nullptr || !weapons->is_object()) return std::nullopt;
  // Keys are ordered as text, so weapon_10 is seen before weapon_2.
  for (const auto& member : weapons->as_object()) {
    const json::Value& weapon = member.second;
    if (!weapon.is_object()) continue;
    const auto state = as_text(weapon.find("state"));
    if (!state || *state != "active") continue;
    const auto name = as_text(weapon.find("name"));
    // The first active weapon decides; without a usable name the kill is told without a weapon,
    // and later entries are not tried.
    if (!name) return std::nullopt;
    std::string shown = display_name(*name, "weapon_");
    if (shown.empty()) return std::nullopt;
    return shown;
  }
  return std::nullopt;
}

}  // namespace

// Can return up to four moments, in the order kill or headshot, death, round, match.
std::vector<GameMoment> parse_cs2_state(GsiState& state, const json::Value& payload,
                                        const Clock& clock) {
  state.posts += 1;
  state.last_post_ms = clock.wall_ms();
  // Overwritten on every post, so a post without the name clears it.
  state.player = owned(as_text(at(payload, "player", "name")));
  state.second = owned(as_text(at(payload, "map", "name")));

  std::vector<GameMoment> moments;
  const auto provider_id = as_text(at(payload, "provider", "steamid"));
  const auto player_id = as_text(at(payload, "player", "steamid"));
  // A block about another player (spectating, or dead and watching a team mate).
  const bool local_player = !(provider_id && player_id && *provider_id != *player_id);

  if (!state.previous) {
    finish(state, payload, moments);
    return moments;
  }
  const json::Value& prev = *state.previous;

  // With either id missing the block counts as the local player's. Another player's kills and
  // health are skipped, while the round and match results below are still told.
  if (local_player) {
    const auto p = as_i64(at(prev, "player", "match_stats", "kills"));
    const auto c = as_i64(at(payload, "player", "match_stats", "kills"));
    // A jump from 3 to 5 gives one moment naming the new total, 5. A fall, as when a new match
    // starts at 0, gives none.
    if (p && c && *c > *p) {
      const auto hp = as_i64(at(prev, "player", "state", "round_killhs"));
      const auto hc = as_i64(at(payload, "player", "state", "round_killhs"));
      const bool headshot = hp && hc && *hc > *hp;
      const auto weapon = active_weapon(payload);
      moments.push_back(
          GameMoment{headshot ? "headshot" : "kill",
                     weapon ? fmt::format("Kill number {} this match, with the {}.", *c, *weapon)
                            : fmt::format("Kill number {} this match.", *c)});
    }
    const auto health_p = as_i64(at(prev, "player", "state", "health"));
    const auto health_c = as_i64(at(payload, "player", "state", "health"));
    // Needs health above 0 before, so further posts at 0 do not repeat the death.
    if (health_p && health_c && *health_p > 0 && *health_c == 0) {
      moments.push_back(GameMoment{"killed", "The player just died."});
    }
  }

  // A missing score reads as 0, both in the texts and in the match comparison.
  const auto score_ct = as_i64(at(payload, "map", "team_ct", "score")).value_or(0);
  const auto score_t = as_i64(at(payload, "map", "team_t", "score")).value_or(0);

  const auto round_p = as_text(at(prev, "round", "phase"));
  const auto round_c = as_text(at(payload, "round", "phase"));
  // Fires only on the change to "over"; a previous post without a phase is no evidence of a
  // change.
  if (round_p && *round_p != "over" && round_c && *round_c == "over") {
    const auto team = as_text(at(payload, "player", "team"));
    const auto winner = as_text(at(payload, "round", "win_team"));
    // Without a team or a winner the outcome is unknown, so the round is passed over.
    if (team && winner) {
      moments.push_back(
          GameMoment{ascii_iequal(*team, *winner) ? "victory" : "defeat",
                     fmt::format("Round over. Score CT {} \u2013 T {}.", score_ct, score_t)});
    }
  }

  const auto map_p = as_text(at(prev, "map", "phase"));
  const auto map_c = as_text(at(payload, "map", "phase"));
  if (map_p && *map_p != "gameover" && map_c && *map_c == "gameover") {
    // Unlike a round, a finished match is told even without a team: the empty side matches
    // neither, which gives defeat. A tie such as 13 to 13 gives defeat too.
    const std::string_view side = as_text(at(payload, "player", "team")).value_or("");
    const bool won = (ascii_iequal(side, "t") && score_t > score_ct) ||
                     (ascii_iequal(side, "ct") && score_ct > score_t);
    moments.push_back(GameMoment{
        won ? "victory" : "defeat",
        fmt::format("The match is over, final score CT {} \u2013 T {}.", score_ct, score_t)});
  }

  finish(state, payload, moments);
  return moments;
}

std::vector<GameMoment> parse_dota2_state(GsiState& state, const json::Value& payload,
                                          const Clock& clock) {
  state.posts += 1;
  state.last_post_ms = clock.wall_ms();
  state.player = owned(as_text(at(payload, "player", "name")));
  const auto hero_name = as_text(at(payload, "hero", "name"));
  std::optional<std::string> hero;
  if (hero_name) hero = display_name(*hero_name, "npc_dota_hero_");
  state.second = hero;

  std::vector<GameMoment> moments;
  if (!state.previous) {
    finish(state, payload, moments);
    return moments;
  }
  const json::Value& prev = *state.previous;

  const auto match_p = as_text(at(prev, "map", "matchid"));
  const auto match_c = as_text(at(payload, "map", "matchid"));
  // Compares the optionals, so an id that appears or vanishes also resets the baseline, while two
  // posts without an id count as the same match.
  if (match_p != match_c) {
    // A new match: this post is its baseline.
    finish(state, payload, moments);
    return moments;
  }

  const auto kills_p = as_i64(at(prev, "player", "kills"));
  const auto kills_c = as_i64(at(payload, "player", "kills"));
  if (kills_p && kills_c && *kills_c > *kills_p) {
    // Unsigned: the difference of two signed counts always fits.
    const std::uint64_t d =
        static_cast<std::uint64_t>(*kills_c) - static_cast<std::uint64_t>(*kills_p);
    // One kill is told with the hero; a larger step, such as 4 to 7, becomes one multikill of 3.
    if (d == 1) {
      moments.push_back(
          GameMoment{"kill", fmt::format("Kill number {} this game{}.", *kills_c,
                                         hero ? fmt::format(" as {}", *hero) : std::string())});
    } else {
      moments.push_back(GameMoment{
          "multikill", fmt::format("{} kills at once. {} kills this game.", d, *kills_c)});
    }
    const std::int64_t ps = as_i64(at(prev, "player", "kill_streak")).value_or(0);
    const auto cs = as_i64(at(payload, "player", "kill_streak"));
    // Tells a streak when it reaches 3 and again at 5, so 3 to 4 is silent. A jump from 2 to 6
    // passes both marks but makes one moment. Sitting inside the kill branch, a streak that rises
    // without a kill is not told.
    if (cs && ((ps <= 2 && *cs >= 3) || (ps <= 4 && *cs >= 5))) {
      moments.push_back(GameMoment{"streak", fmt::format("On a {}-kill streak.", *cs)});
    }
  }

  const auto deaths_p = as_i64(at(prev, "player", "deaths"));
  const auto deaths_c = as_i64(at(payload, "player", "deaths"));
  if (deaths_p && deaths_c && *deaths_c > *deaths_p) {
    moments.push_back(
        GameMoment{"killed", fmt::format("Died. Death number {} this game.", *deaths_c)});
  }

  const auto win_p = as_text(at(prev, "map", "win_team"));
  const auto win_c = as_text(at(payload, "map", "win_team"));
  // The winner must be exactly "radiant" or "dire", so a change to "none" ends nothing; only the
  // player's team name is compared without case.
  if (win_p && win_c && *win_p != *win_c && (*win_c == "radiant" || *win_c == "dire")) {
    const auto kills = kills_c.value_or(0);
    const auto deaths = deaths_c.value_or(0);
    const auto assists = as_i64(at(payload, "player", "assists")).value_or(0);
    const std::string_view team = as_text(at(payload, "player", "team_name")).value_or("");
    moments.push_back(GameMoment{
        ascii_iequal(team, *win_c) ? "victory" : "defeat",
        fmt::format("The game is over. The player finished {}/{}/{}.", kills, deaths, assists)});
  }

  finish(state, payload, moments);
  return moments;
}

}  // namespace kestrelon
