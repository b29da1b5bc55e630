/*
 * Checks the event reader on literal JSON, with no thread or server. Each test builds a LolState,
 * through in_match or its own player list, feeds event lists to parse_lol_events and compares the
 * moments and the state left behind. The state carries over between calls, so in the baseline and
 * restart tests the order of the calls is part of what is tested. The table test instead takes a
 * fresh state for each row.
 */
#include "integrations/games/lol_events.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kestrelon {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// parse a default value is returned instead of reading an absent result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

// Takes the events as comma-separated objects without brackets; empty text gives an empty list.
json::Value events(std::string_view list) {
  return parse(std::string(R"({"Events":[)") + std::string(list) + "]}");
}

// The context is compared as an optional, so a moment without one does not match even an expected
// empty text.
MATCHER_P2(Moment, event, context, "") {
  return arg.event_id == event && arg.context == std::optional<std::string>(context);
}

// A streamer "Faker#KR1" on ORDER in a match whose baseline is already read.
LolState in_match() {
  LolState s;
  // Two entries are odd on purpose: the bare string is skipped, and the numeric team is stored as
  // empty text under "teamless".
  find_lol_team(s, "Faker#KR1", parse(R"([
      {"team":"ORDER","riotId":"Faker#KR1","riotIdGameName":"Faker","summonerName":"Faker"},
      {"team":"ORDER","riotIdGameName":"Ally"},
      {"team":"CHAOS","riotId":"Rival#EUW","summonerName":"Rival"},
      "not a player",
      {"team":7,"summonerName":"Teamless"}])"));
  // Any id from 0 up is new from here on, and first blood is gone, so the kill texts carry no
  // prefix.
  s.next_event_id = 0;
  s.first_blood_taken = true;
  return s;
}

TEST(LolNames, NormaliseDropsTheTagSpaceAndCase) {
  EXPECT_EQ(normalise_lol_name("Faker#KR1"), "faker");
  EXPECT_EQ(normalise_lol_name("  FAKER \t"), "faker");
  // The tag is cut at the first "#", the no-break space (C2 A0) is trimmed as white space, and
  // capital É (C3 89) becomes é (C3 A9).
  EXPECT_EQ(normalise_lol_name("\xC2\xA0\xC3\x89lan#x#y"), "\xC3\xA9lan");
  EXPECT_EQ(normalise_lol_name("#tag"), "");
  LolState s = in_match();
  EXPECT_EQ(s.active_player, "faker");
  EXPECT_EQ(s.team, "ORDER");
  EXPECT_EQ(s.roster.at("teamless"), "");
  // A padded name with another tag is still the same player, as the tag takes no part in the
  // comparison.
  EXPECT_TRUE(is_active_player(s, " faker #other"));
  EXPECT_TRUE(is_active_player(s, "FAKER"));
  EXPECT_FALSE(is_active_player(s, ""));
  // A state that has read no player list has no active player, so no name matches.
  EXPECT_FALSE(is_active_player(LolState{}, "Faker"));

  LolState lost;
  // An object instead of an array gives an empty roster, yet the active name is still kept; only
  // the team stays unknown.
  find_lol_team(lost, "Nobody", parse("{}"));
  EXPECT_EQ(lost.active_player, "nobody");
  EXPECT_FALSE(lost.team);
}

TEST(LolEvents, TheFirstListIsTheBaseline) {
  LolState s;
  find_lol_team(s, "Faker", parse(R"([{"team":"ORDER","summonerName":"Faker"}])"));
  // The streamer's own kills in the first list are not reported, but they do mark first blood as
  // taken. The ids have gaps, so the next id must come from the highest one and not from the
  // number of events.
  EXPECT_THAT(parse_lol_events(s, events(R"({"EventID":0,"EventName":"GameStart"},
      {"EventID":4,"EventName":"ChampionKill","KillerName":"Faker","VictimName":"X"},
      {"EventID":9,"EventName":"ChampionKill","KillerName":"Faker","VictimName":"Y"})")),
              IsEmpty());
  EXPECT_EQ(s.next_event_id, 10);
  EXPECT_TRUE(s.first_blood_taken);
  // Only later events count, and first blood is gone.
  EXPECT_THAT(
      parse_lol_events(s, events(R"({"EventID":9,"EventName":"ChampionKill","KillerName":"Faker"},
      {"EventID":10,"EventName":"ChampionKill","KillerName":"Faker","VictimName":"Z"})")),
      ElementsAre(Moment("kill", "Took down Z.")));
  // Event 9 was in the baseline and is skipped; event 10 is reported and moves the next id to 11.
  EXPECT_EQ(s.next_event_id, 11);
}

TEST(LolEvents, AnEmptyFirstListStartsAtZeroAndARestartedListIsReportedAgain) {
  LolState s;
  find_lol_team(s, "Faker", parse(R"([{"team":"ORDER","summonerName":"Faker"}])"));
  // A document without "Events" counts as an empty first list and sets the next id to 0, so the
  // kills below are news rather than baseline.
  EXPECT_THAT(parse_lol_events(s, parse("{}")), IsEmpty());
  EXPECT_EQ(s.next_event_id, 0);
  EXPECT_FALSE(s.first_blood_taken);
  // The last two events have no integer id. They read as -1, below any start, and so never become
  // moments.
  const json::Value kills =
      events(R"({"EventID":0,"EventName":"ChampionKill","KillerName":"Faker","VictimName":"A"},
      {"EventID":1,"EventName":"ChampionKill","KillerName":"Faker","VictimName":"B"},
      {"EventName":"ChampionKill","KillerName":"Faker","VictimName":"no id"},
      {"EventID":"2","EventName":"ChampionKill","KillerName":"Faker","VictimName":"text id"})");
  EXPECT_THAT(parse_lol_events(s, kills), ElementsAre(Moment("kill", "First blood! Took down A."),
                                                      Moment("kill", "Took down B.")));
  // The highest usable id is 1; the text "2" does not count.
  EXPECT_EQ(s.next_event_id, 2);
  // An empty list later changes nothing.
  EXPECT_THAT(parse_lol_events(s, events("")), IsEmpty());
  EXPECT_EQ(s.next_event_id, 2);

  s.next_event_id = 50;  // a new game's list starts below what was seen
  EXPECT_THAT(parse_lol_events(s, kills), ElementsAre(Moment("kill", "First blood! Took down A."),
                                                      Moment("kill", "Took down B.")));
  // The restart brings the next id down from 50 to 2, and "First blood!" comes again because the
  // flag was cleared.
  EXPECT_EQ(s.next_event_id, 2);
  // parse_lol_events leaves the team alone even on a restart; only find_lol_team changes it.
  EXPECT_EQ(s.team, "ORDER");
}

TEST(LolEvents, EachEventOfTheTableGivesItsMoment) {
  struct Case {
    const char* event;  // the fields after EventID and EventName
    const char* name;
    const char* moment;  // "" for none
    const char* context;
  };
  // Besides the plain events the rows fix the edge cases. "turret_T2" shows that the killer
  // prefixes are case-sensitive, and a streak given as the text "3" reads as missing, hence
  // "Double". The JSON value true for "Stolen" is not text, so it adds no ", stolen".
  // "SRU_Dragon_Air" is not in the roster and "Turret_Orb" names no side, so neither gives a
  // moment.
  const Case cases[] = {
      {R"("KillerName":"Rival","VictimName":"faker#x")", "ChampionKill", "killed",
       "Killed by Rival."},
      {R"("KillerName":"Turret_T2_L_03_A","VictimName":"Faker")", "ChampionKill", "killed",
       "Killed by a tower."},
      {R"("KillerName":"Minion_T2L0S1N3","VictimName":"Faker")", "ChampionKill", "killed",
       "Killed by minions."},
      {R"("KillerName":"SRU_Baron","VictimName":"Faker")", "ChampionKill", "killed",
       "Killed by a jungle monster."},
      {R"("KillerName":"turret_T2","VictimName":"Faker")", "ChampionKill", "killed",
       "Killed by turret_T2."},
      {R"("VictimName":"Faker")", "ChampionKill", "killed", "Killed by ."},
      {R"("KillerName":"Rival","VictimName":"Ally")", "ChampionKill", "", ""},
      {R"("KillerName":"Faker")", "ChampionKill", "kill", "Took down ."},
      {R"("KillerName":"Faker","KillStreak":6)", "Multikill", "multikill", "Multi kill!"},
      {R"("KillerName":"Faker","KillStreak":1)", "Multikill", "multikill", "Multi kill!"},
      {R"("KillerName":"Faker","KillStreak":5)", "Multikill", "multikill", "Penta kill!"},
      {R"("KillerName":"Faker")", "Multikill", "multikill", "Double kill!"},
      {R"("KillerName":"Faker","KillStreak":"3")", "Multikill", "multikill", "Double kill!"},
      {R"("KillerName":"Rival","KillStreak":3)", "Multikill", "", ""},
      {R"("AcingTeam":"ORDER")", "Ace", "ace", "Your team aced the enemy team."},
      {R"("AcingTeam":"CHAOS")", "Ace", "teamwipe", "Your team got aced."},
      {R"("TurretKilled":"Turret_T1_C_05_A")", "TurretKilled", "objective",
       "Your team lost a tower."},
      {R"("TurretKilled":"Turret_T2_R_03_A")", "TurretKilled", "objective",
       "Your team destroyed a tower."},
      {R"("TurretKilled":"Turret_Orb")", "TurretKilled", "", ""},
      {R"("InhibKilled":"Barracks")", "InhibKilled", "", ""},
      {R"("InhibKilled":"Barracks_T2_L1")", "InhibKilled", "objective",
       "Your team destroyed a inhibitor."},
      {R"("KillerName":"Ally","DragonType":"ELDER","Stolen":"True")", "DragonKill", "objective",
       "Your team took the elder drake, stolen."},
      {R"("KillerName":"Rival","Stolen":true)", "DragonKill", "objective",
       "The enemy took the  drake."},
      {R"("KillerName":"SRU_Dragon_Air")", "DragonKill", "", ""},
      {R"("KillerName":"faker","Stolen":"false")", "HeraldKill", "objective",
       "Your team took the Rift Herald."},
      {R"("KillerName":"Rival")", "BaronKill", "objective", "The enemy took Baron Nashor."},
      {R"("KillerName":"Ally")", "HordeKill", "objective", "Your team took a void grub."},
      {R"("KillerName":"Ally","Stolen":"TRUE")", "AtakhanKill", "objective",
       "Your team took Atakhan, stolen."},
      {R"("Result":"WIN")", "GameEnd", "victory", "Victory. The enemy Nexus is down."},
      {R"("Result":"Lose")", "GameEnd", "defeat", "Defeat. The Nexus fell."},
      {R"("Result":1)", "GameEnd", "defeat", "Defeat. The Nexus fell."},
      {"", "GameEnd", "defeat", "Defeat. The Nexus fell."},
      {"", "MinionsSpawning", "", ""},
  };
  for (const Case& c : cases) {
    // A new state for each row: the event's id is always 3, so a shared state would take every row
    // after the first as already reported.
    LolState s = in_match();
    std::string event = std::string(R"({"EventID":3,"EventName":")") + c.name + "\"";
    // The comma is added only when fields follow; a row with none would otherwise be invalid JSON.
    if (*c.event) event += std::string(",") + c.event;
    event += "}";
    auto moments = parse_lol_events(s, events(event));
    if (!*c.moment) {
      // The event is printed on failure to tell which row of the table it was.
      EXPECT_THAT(moments, IsEmpty()) << event;
    } else {
      EXPECT_THAT(moments, ElementsAre(Moment(c.moment, c.context))) << event;
    }
  }
}

TEST(LolEvents, WithoutATeamOnlyListedKillersCount) {
  LolState s;
  // The streamer is not in the list, so there is no team and "rival" is the whole roster.
  find_lol_team(s, "Stranger", parse(R"([{"team":"CHAOS","summonerName":"Rival"}])"));
  s.next_event_id = 0;
  // The ace and the tower need the streamer's team and give nothing. The Baron needs only a listed
  // killer, and with no team to compare it is worded as the enemy's.
  EXPECT_THAT(parse_lol_events(s, events(R"({"EventID":0,"EventName":"Ace","AcingTeam":"CHAOS"},
      {"EventID":1,"EventName":"TurretKilled","TurretKilled":"Turret_T1_C"},
      {"EventID":2,"EventName":"BaronKill","KillerName":"Rival"})")),
              ElementsAre(Moment("objective", "The enemy took Baron Nashor.")));
}

}  // namespace
}  // namespace kestrelon
