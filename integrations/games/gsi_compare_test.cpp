// The game-state comparisons: pairs of posts and the moments their differences make.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"
#include "integrations/games/gsi_compare.hpp"

namespace kestrelon {
namespace {

// Text that does not parse fails the test but yields a default value, so a typing error in a row
// is reported with its text instead of ending the run.
json::Value doc(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Writes one line per moment in the order returned, so a single string comparison checks count,
// order, ids and texts together. A moment without context shows as "-".
std::string moments_text(const std::vector<GameMoment>& moments) {
  std::string out;
  for (const auto& m : moments)
    out += m.event_id + ": " + m.context.value_or("-") + "\n";
  return out;
}

// Two posts and the text that moments_text() must give for the second; an empty text means no
// moment.
struct PairCase {
  const char* name;
  const char* previous;
  const char* current;
  const char* moments;
};

// Shared by all tests and not advanced here, so wall_ms() can be read after a post and still be
// compared with the time stored for it.
const ManualClock clock;

// Both parsers have the same signature, so this pointer type takes the Dota 2 one too. Each call
// starts with a fresh state, which keeps rows independent, and checks that the first post yields
// nothing.
std::string compare(decltype(&parse_cs2_state) parse, const PairCase& c) {
  GsiState state;
  EXPECT_TRUE(parse(state, doc(c.previous), clock).empty());
  return moments_text(parse(state, doc(c.current), clock));
}

// Each row carries just the fields its rule needs. The silent rows matter as much as the others:
// they keep a repeated phase, a falling counter or a field missing from the earlier post from
// being told as an event.
TEST(Cs2State, PairsOfPosts) {
  // In the weapon_10 row two weapons are active and the awp wins, because "weapon_10" sorts before
  // "weapon_2". Kills going from 1 to 2.0 are silent, as floats are not read as counts. When
  // round_killhs is only in the second post there is no rise to see, so the moment is a plain
  // kill. The spectating row drops the kill and death of steamid 2 but keeps the round. The row
  // with all four moments fixes their order.
  const PairCase cases[] = {
      {"kills jump by two: one moment", R"({"player":{"match_stats":{"kills":3}}})",
       R"({"player":{"match_stats":{"kills":5}}})", "kill: Kill number 5 this match.\n"},
      {"active weapon named", R"({"player":{"match_stats":{"kills":0}}})",
       R"({"player":{"match_stats":{"kills":1},"weapons":{"weapon_0":{"name":"weapon_knife","state":"holstered"},
           "weapon_1":{"name":"weapon_m4a1_silencer","state":"active"}}}})",
       "kill: Kill number 1 this match, with the m4a1 silencer.\n"},
      {"weapon_10 before weapon_2", R"({"player":{"match_stats":{"kills":0}}})",
       R"({"player":{"match_stats":{"kills":1},"weapons":{"weapon_2":{"name":"weapon_ak47","state":"active"},
           "weapon_10":{"name":"weapon_awp","state":"active"}}}})",
       "kill: Kill number 1 this match, with the awp.\n"},
      {"nothing left of the name", R"({"player":{"match_stats":{"kills":0}}})",
       R"({"player":{"match_stats":{"kills":1},"weapons":{"w":{"name":"weapon_weapon_","state":"active"}}}})",
       "kill: Kill number 1 this match.\n"},
      {"headshot rises with kills",
       R"({"player":{"match_stats":{"kills":1},"state":{"round_killhs":0}}})",
       R"({"player":{"match_stats":{"kills":2},"state":{"round_killhs":1}}})",
       "headshot: Kill number 2 this match.\n"},
      {"headshot only now", R"({"player":{"match_stats":{"kills":1}}})",
       R"({"player":{"match_stats":{"kills":2},"state":{"round_killhs":1}}})",
       "kill: Kill number 2 this match.\n"},
      {"kills as a float are absent", R"({"player":{"match_stats":{"kills":1}}})",
       R"({"player":{"match_stats":{"kills":2.0}}})", ""},
      {"kills fall (new match)", R"({"player":{"match_stats":{"kills":9}}})",
       R"({"player":{"match_stats":{"kills":0}}})", ""},
      {"death", R"({"player":{"state":{"health":100}}})", R"({"player":{"state":{"health":0}}})",
       "killed: The player just died.\n"},
      {"no health before", R"({"player":{}})", R"({"player":{"state":{"health":0}}})", ""},
      {"spectating another player: only the round",
       R"({"provider":{"steamid":"1"},"player":{"steamid":"2","match_stats":{"kills":0},"state":{"health":100}},"round":{"phase":"live"}})",
       R"({"provider":{"steamid":"1"},"player":{"steamid":"2","team":"CT","match_stats":{"kills":1},"state":{"health":0}},
           "round":{"phase":"over","win_team":"CT"},"map":{"team_ct":{"score":1}}})",
       "victory: Round over. Score CT 1 \u2013 T 0.\n"},
      {"round stays over", R"({"round":{"phase":"over"},"player":{"team":"T"}})",
       R"({"round":{"phase":"over","win_team":"T"},"player":{"team":"T"}})", ""},
      {"over after no phase", R"({"round":{}})",
       R"({"round":{"phase":"over","win_team":"T"},"player":{"team":"T"}})", ""},
      {"team case folded", R"({"round":{"phase":"live"}})",
       R"({"round":{"phase":"over","win_team":"CT"},"player":{"team":"ct"},"map":{"team_ct":{"score":7},"team_t":{"score":3}}})",
       "victory: Round over. Score CT 7 \u2013 T 3.\n"},
      {"round lost", R"({"round":{"phase":"live"}})",
       R"({"round":{"phase":"over","win_team":"CT"},"player":{"team":"T"}})",
       "defeat: Round over. Score CT 0 \u2013 T 0.\n"},
      {"no winner named", R"({"round":{"phase":"live"}})",
       R"({"round":{"phase":"over"},"player":{"team":"T"}})", ""},
      {"tied match", R"({"map":{"phase":"live"}})",
       R"({"map":{"phase":"gameover","team_ct":{"score":13},"team_t":{"score":13}},"player":{"team":"T"}})",
       "defeat: The match is over, final score CT 13 \u2013 T 13.\n"},
      {"match won as T", R"({"map":{"phase":"live"}})",
       R"({"map":{"phase":"gameover","team_ct":{"score":10},"team_t":{"score":13}},"player":{"team":"t"}})",
       "victory: The match is over, final score CT 10 \u2013 T 13.\n"},
      {"match without a team", R"({"map":{"phase":"live"}})", R"({"map":{"phase":"gameover"}})",
       "defeat: The match is over, final score CT 0 \u2013 T 0.\n"},
      {"all four at once",
       R"({"player":{"team":"CT","match_stats":{"kills":15},"state":{"health":20}},"round":{"phase":"live"},"map":{"phase":"live"}})",
       R"({"player":{"team":"CT","match_stats":{"kills":16},"state":{"health":0}},"round":{"phase":"over","win_team":"CT"},
           "map":{"phase":"gameover","team_ct":{"score":13},"team_t":{"score":11}}})",
       "kill: Kill number 16 this match.\nkilled: The player just died.\n"
       "victory: Round over. Score CT 13 \u2013 T 11.\nvictory: The match is over, final score CT "
       "13 \u2013 T 11.\n"},
      {"not objects", "[1,2]", "\"text\"", ""},
  };
  // EXPECT lets the remaining rows run after a failure, and the row's name tells which one failed.
  for (const PairCase& c : cases)
    EXPECT_EQ(compare(parse_cs2_state, c), c.moments) << c.name;
}

// Sends three posts through one state: a baseline, a kill, and the same count again. This checks
// what is carried from post to post, which the pairs above do not look at.
TEST(Cs2State, CountersNamesAndLastEvent) {
  GsiState state;
  EXPECT_TRUE(
      parse_cs2_state(
          state,
          doc(R"({"player":{"name":"Ann","match_stats":{"kills":0}},"map":{"name":"de_dust2"}})"),
          clock)
          .empty());
  EXPECT_EQ(state.posts, 1u);
  // The baseline counts as a post but not as a moment.
  EXPECT_EQ(state.moments, 0u);
  EXPECT_EQ(state.player, "Ann");
  EXPECT_EQ(state.second, "de_dust2");
  EXPECT_EQ(state.last_post_ms, clock.wall_ms());
  // Kills go from 0 in the baseline to 1, which makes the one moment of this test.
  EXPECT_EQ(parse_cs2_state(state, doc(R"({"player":{"match_stats":{"kills":1}}})"), clock).size(),
            1u);
  // The second post has no name, so the stored one is cleared: the state shows the latest post,
  // not the last known value.
  EXPECT_FALSE(state.player);
  // Stays silent only because the second post replaced the first as baseline; against the first, 1
  // kill would be a rise again.
  EXPECT_TRUE(
      parse_cs2_state(state, doc(R"({"player":{"match_stats":{"kills":1}}})"), clock).empty());
  // The silent third post raises posts to 3 but leaves the last event and the moment count alone.
  EXPECT_EQ(state.last_event, "kill");
  EXPECT_EQ(state.posts, 3u);
  EXPECT_EQ(state.moments, 1u);
}

// Runs the same kind of table through the Dota 2 comparison, then a short sequence that checks the
// names kept in the state.
TEST(Dota2State, PairsOfPosts) {
  // The streak rows walk over both marks: 2 to 3 and 4 to 5 are told, 3 to 4 and 5 to 6 are not,
  // and 2 to 6 is told once. A match id that changes or first appears hides a rise from 0 to 5
  // kills, since that post only sets a baseline. The extreme row goes from the lowest to the
  // highest signed value; the difference, 18446744073709551615, would overflow a signed
  // subtraction but is exactly the unsigned maximum.
  const PairCase cases[] = {
      {"kill as hero", R"({"player":{"kills":4}})",
       R"({"player":{"kills":5},"hero":{"name":"npc_dota_hero_shadow_shaman"}})",
       "kill: Kill number 5 this game as shadow shaman.\n"},
      {"kill without hero", R"({"player":{"kills":4}})", R"({"player":{"kills":5}})",
       "kill: Kill number 5 this game.\n"},
      {"multikill", R"({"player":{"kills":4}})", R"({"player":{"kills":7}})",
       "multikill: 3 kills at once. 7 kills this game.\n"},
      {"streak 2 to 3", R"({"player":{"kills":2,"kill_streak":2}})",
       R"({"player":{"kills":3,"kill_streak":3}})",
       "kill: Kill number 3 this game.\nstreak: On a 3-kill streak.\n"},
      {"streak 3 to 4", R"({"player":{"kills":3,"kill_streak":3}})",
       R"({"player":{"kills":4,"kill_streak":4}})", "kill: Kill number 4 this game.\n"},
      {"streak 4 to 5", R"({"player":{"kills":4,"kill_streak":4}})",
       R"({"player":{"kills":5,"kill_streak":5}})",
       "kill: Kill number 5 this game.\nstreak: On a 5-kill streak.\n"},
      {"streak 5 to 6", R"({"player":{"kills":5,"kill_streak":5}})",
       R"({"player":{"kills":6,"kill_streak":6}})", "kill: Kill number 6 this game.\n"},
      {"streak 2 to 6 once", R"({"player":{"kills":2,"kill_streak":2}})",
       R"({"player":{"kills":6,"kill_streak":6}})",
       "multikill: 4 kills at once. 6 kills this game.\nstreak: On a 6-kill streak.\n"},
      {"streak without a kill", R"({"player":{"kills":2,"kill_streak":2}})",
       R"({"player":{"kills":2,"kill_streak":3}})", ""},
      {"death", R"({"player":{"deaths":2}})", R"({"player":{"deaths":3}})",
       "killed: Died. Death number 3 this game.\n"},
      {"new match id", R"({"map":{"matchid":"1"},"player":{"kills":0}})",
       R"({"map":{"matchid":"2"},"player":{"kills":5}})", ""},
      {"match id appears", R"({"player":{"kills":0}})",
       R"({"map":{"matchid":"2"},"player":{"kills":5}})", ""},
      {"victory", R"({"map":{"win_team":"none"}})",
       R"({"map":{"win_team":"radiant"},"player":{"team_name":"Radiant","kills":9,"deaths":2,"assists":11}})",
       "victory: The game is over. The player finished 9/2/11.\n"},
      {"defeat", R"({"map":{"win_team":"none"}})",
       R"({"map":{"win_team":"dire"},"player":{"team_name":"radiant"}})",
       "defeat: The game is over. The player finished 0/0/0.\n"},
      {"no win team before", R"({"map":{}})", R"({"map":{"win_team":"radiant"}})", ""},
      {"upper case never ends", R"({"map":{"win_team":"none"}})",
       R"({"map":{"win_team":"RADIANT"},"player":{"team_name":"radiant"}})", ""},
      {"extreme counts", R"({"player":{"kills":-9223372036854775808}})",
       R"({"player":{"kills":9223372036854775807}})",
       "multikill: 18446744073709551615 kills at once. 9223372036854775807 kills this game.\n"},
  };
  for (const PairCase& c : cases)
    EXPECT_EQ(compare(parse_dota2_state, c), c.moments) << c.name;

  GsiState state;
  // A winner already present in the first post is not told, because no change to it was seen.
  EXPECT_TRUE(parse_dota2_state(state, doc(R"({"map":{"win_team":"radiant"}})"), clock).empty());
  // Neither post has a match id, so they count as one match and are compared; with win_team gone
  // from the second, no result is told.
  EXPECT_TRUE(
      parse_dota2_state(
          state, doc(R"({"player":{"name":"Bo"},"hero":{"name":"npc_dota_hero_axe"}})"), clock)
          .empty());
  EXPECT_EQ(state.player, "Bo");
  // The hero's name is stored without its prefix, in the form the kill text uses.
  EXPECT_EQ(state.second, "axe");
  EXPECT_EQ(state.posts, 2u);
}

}  // namespace
}  // namespace kestrelon
