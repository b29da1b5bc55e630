// The black-box checks of the local API, written once for every program that serves it
// (the harness, the desktop program): each program is started as a child process with a
// fresh data folder, talked to over loopback as the hotkey daemon, a script and the
// games would, and stopped by signal.
//
// A test program includes this header in exactly one file, gives an ApiProgram for its
// program and instantiates the suite:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Harness, LocalApi, HarnessUnderTest);
// The programs' content differs (a test folder, the built-in content), so the checks
// hold for the built-in content and name nothing else of it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/json.hpp"
#include "testing/loopback_http.hpp"

namespace kestrelon::testing {

// A program under test. Owned by one test; start() is called once.
class ApiProgram {
 public:
  virtual ~ApiProgram() = default;
  // Starts the program with a fresh data folder, its settings.json holding `settings`
  // when that is not empty, and waits for its log to name the local API's port; false
  // when it does not come up in time.
  virtual bool start(std::string_view settings = {}) = 0;
  virtual std::uint16_t port() const = 0;
  // The local API's token as the program stored it.
  virtual std::string token() const = 0;
  // Ends the program with SIGTERM; its exit code, nothing when it did not end in time.
  virtual std::optional<int> stop() = 0;
  // Everything the program has logged so far, on either stream.
  virtual std::string log() = 0;
};

inline HttpReply api_get(const ApiProgram& p, std::string_view target) {
  return http_request(p.port(), "GET", target);
}

inline HttpReply api_post(const ApiProgram& p, std::string_view target, std::string_view body,
                          bool with_token) {
  std::vector<std::string> headers{"Content-Type: application/json"};
  if (with_token) headers.push_back("Authorization: Bearer " + p.token());
  return http_request(p.port(), "POST", target, headers, body);
}

// A game-state post: the document the game sends, with the token at auth.token.
struct GamePost {
  std::string body;
  int events;  // the moments that the post makes
};
using Moments = std::vector<std::pair<std::string, std::string>>;  // event, a part of its text

inline std::string with_auth(std::string body, const std::string& token) {
  body.pop_back();
  return body + R"(,"auth":{"token":")" + token + R"("}})";
}

inline std::string cs2_post(const std::string& token, int kills, int headshots, int health,
                            std::string_view round, std::string_view map_phase, int ct, int t) {
  return with_auth(
      fmt::format(
          R"({{"provider":{{"name":"Counter-Strike: Global Offensive","appid":730,"version":14030,"steamid":"76561198000000042","timestamp":1765800000}},)"
          R"("map":{{"mode":"competitive","name":"de_inferno","phase":"{}","round":{},"team_ct":{{"score":{}}},"team_t":{{"score":{}}}}},)"
          R"("round":{{"phase":"{}"{}}},)"
          R"("player":{{"steamid":"76561198000000042","name":"streamer","team":"CT","activity":"playing",)"
          R"("state":{{"health":{},"armor":100,"helmet":true,"round_kills":0,"round_killhs":{}}},)"
          R"("weapons":{{"weapon_0":{{"name":"weapon_knife","state":"holstered"}},"weapon_1":{{"name":"weapon_ak47","state":"active"}}}},)"
          R"("match_stats":{{"kills":{},"assists":0,"deaths":0,"mvps":0,"score":0}}}}}})",
          map_phase, ct + t, ct, t, round, round == "over" ? R"(,"win_team":"CT")" : "", health,
          headshots, kills),
      token);
}

inline std::string dota2_post(const std::string& token, std::string_view match, int kills,
                              int streak, int deaths, std::string_view win) {
  return with_auth(
      fmt::format(
          R"({{"provider":{{"name":"Dota 2","appid":570,"version":47,"timestamp":1765800000}},)"
          R"("map":{{"name":"start","matchid":"{}","game_time":900,"game_state":"DOTA_GAMERULES_STATE_GAME_IN_PROGRESS","win_team":"{}"}},)"
          R"("player":{{"steamid":"76561198000000042","name":"streamer","activity":"playing","kills":{},"deaths":{},"assists":4,)"
          R"("last_hits":80,"kill_streak":{},"team_name":"radiant"}},)"
          R"("hero":{{"id":27,"name":"npc_dota_hero_shadow_shaman","level":12,"alive":true}}}})",
          match, win, kills, deaths, streak),
      token);
}

// Settings with the preset and both game feeds enabled.
inline std::string game_settings(std::string_view preset) {
  return fmt::format(
      R"({{"persona_id":"naturalist","preset_id":"{}","vibe":"match-energy","adapters":["cs2-gsi","dota2-gsi"]}})",
      preset);
}

// Posts the sequence while the event stream is open and checks the answers (the count of
// moments of each) and the trigger entries that the moments became, in order.
inline void play_match(const ApiProgram& p, const std::string& path,
                       const std::vector<GamePost>& posts, const Moments& want) {
  std::vector<std::string> answers;
  const std::string stream = read_stream_until(p.port(), "/events", want.back().second, [&] {
    for (const GamePost& post : posts)
      answers.push_back(api_post(p, path, post.body, false).body);
  });
  ASSERT_EQ(answers.size(), posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i)
    EXPECT_EQ(answers[i], fmt::format(R"({{"events":{},"status":"ok"}})", posts[i].events)) << i;
  Moments triggers;
  const std::regex entry(R"J("kind":"trigger","message":"((?:[^"\\]|\\.)*)","event":"([a-z]+)")J");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), entry);
       it != std::sregex_iterator(); ++it) {
    triggers.emplace_back((*it)[2].str(), (*it)[1].str());
  }
  ASSERT_EQ(triggers.size(), want.size()) << stream;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(triggers[i].first, want[i].first) << i;
    EXPECT_NE(triggers[i].second.find(want[i].second), std::string::npos)
        << i << ": " << triggers[i].second;
  }
}

template <class Program>
class LocalApi : public ::testing::Test {
  static_assert(std::is_base_of_v<ApiProgram, Program>);

 protected:
  // Ends the program and checks that it ended well and logged nothing of a request:
  // neither the token nor a request target.
  void stop_and_check_log() {
    const std::string token = program.token();
    EXPECT_EQ(program.stop(), 0);
    const std::string log = program.log();
    EXPECT_NE(log.find("local API listening"), std::string::npos) << log;  // the log was read
    EXPECT_EQ(log.find(token), std::string::npos);
    EXPECT_EQ(log.find("/trigger"), std::string::npos);
    EXPECT_EQ(log.find("/gsi/"), std::string::npos);
  }

  Program program;
};

TYPED_TEST_SUITE_P(LocalApi);

TYPED_TEST_P(LocalApi, ServesStatusAndTakesOnlyTriggersWithTheToken) {
  ApiProgram& p = this->program;
  ASSERT_TRUE(p.start()) << p.log();
  EXPECT_TRUE(std::regex_match(p.token(), std::regex("[0-9a-f]{32}"))) << p.token();

  // Open to everyone on loopback: the status, with the session's choices as in the config.
  const HttpReply status = api_get(p, "/status");
  ASSERT_EQ(status.status, 200u);
  const auto parsed = json::parse(status.body);
  ASSERT_TRUE(parsed && parsed->is_object()) << status.body;
  for (const char* field : {"persona_id", "preset_id", "muted", "ready", "pending", "writer",
                            "speaker", "transcriber", "mic", "obs"})
    EXPECT_NE(parsed->find(field), nullptr) << field << " in " << status.body;
  const HttpReply config = api_get(p, "/config");
  ASSERT_EQ(config.status, 200u);
  const auto settings = json::parse(config.body);
  ASSERT_TRUE(settings && settings->is_object()) << config.body;
  for (const char* field : {"persona_id", "preset_id"}) {
    ASSERT_NE(settings->find(field), nullptr) << field << " in " << config.body;
    EXPECT_EQ(*parsed->find(field), *settings->find(field)) << field;
  }

  EXPECT_EQ(api_post(p, "/trigger", R"({"event":"kill"})", false).status, 401u);

  HttpReply trigger;
  const std::string stream = read_stream_until(p.port(), "/events", R"("kind":"trigger")", [&] {
    trigger = api_post(p, "/trigger", R"({"event":"kill","source":"hotkey"})", true);
  });
  EXPECT_EQ(trigger.status, 200u);
  EXPECT_EQ(trigger.body, R"({"event":"kill","status":"queued"})");
  EXPECT_NE(stream.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.find(R"("message":"Session started")"), std::string::npos);
  EXPECT_NE(stream.find(R"("kind":"trigger")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("event":"kill")"), std::string::npos);
  this->stop_and_check_log();
}

TYPED_TEST_P(LocalApi, GameStatePostsOfACounterStrikeMatchBecomeMoments) {
  ApiProgram& p = this->program;
  ASSERT_TRUE(p.start(game_settings("cs2"))) << p.log();
  const std::string t = p.token();
  play_match(p, "/gsi/cs2",
             {
                 {cs2_post(t, 0, 0, 100, "live", "live", 0, 0), 0},
                 {cs2_post(t, 1, 0, 100, "live", "live", 0, 0), 1},
                 {cs2_post(t, 2, 1, 100, "live", "live", 0, 0), 1},
                 {cs2_post(t, 4, 1, 100, "live", "live", 0, 0), 1},
                 {cs2_post(t, 4, 1, 0, "live", "live", 0, 0), 1},
                 {cs2_post(t, 4, 1, 0, "over", "live", 12, 10), 1},
                 {cs2_post(t, 4, 1, 100, "over", "gameover", 13, 10), 1},
                 {cs2_post(t, 0, 0, 100, "freezetime", "warmup", 0, 0), 0},
             },
             {
                 {"kill", "Kill number 1 this match, with the ak47."},
                 {"headshot", "Kill number 2 this match, with the ak47."},
                 {"kill", "Kill number 4 this match, with the ak47."},
                 {"killed", "The player just died."},
                 {"victory", "Round over. Score CT 12 \u2013 T 10."},
                 {"victory", "The match is over, final score CT 13 \u2013 T 10."},
             });
  this->stop_and_check_log();
}

TYPED_TEST_P(LocalApi, GameStatePostsOfADotaGameBecomeMoments) {
  ApiProgram& p = this->program;
  ASSERT_TRUE(p.start(game_settings("dota2"))) << p.log();
  const std::string t = p.token();
  play_match(p, "/gsi/dota2",
             {
                 {dota2_post(t, "7001", 4, 2, 1, "none"), 0},
                 {dota2_post(t, "7001", 5, 3, 1, "none"), 2},
                 {dota2_post(t, "7001", 8, 4, 1, "none"), 1},
                 {dota2_post(t, "7001", 8, 0, 2, "none"), 1},
                 {dota2_post(t, "7001", 8, 0, 2, "radiant"), 1},
                 {dota2_post(t, "7002", 0, 0, 0, "none"), 0},
             },
             {
                 {"kill", "Kill number 5 this game as shadow shaman."},
                 {"streak", "On a 3-kill streak."},
                 {"multikill", "3 kills at once. 8 kills this game."},
                 {"killed", "Died. Death number 2 this game."},
                 {"victory", "The game is over. The player finished 8/2/4."},
             });
  this->stop_and_check_log();
}

REGISTER_TYPED_TEST_SUITE_P(LocalApi, ServesStatusAndTakesOnlyTriggersWithTheToken,
                            GameStatePostsOfACounterStrikeMatchBecomeMoments,
                            GameStatePostsOfADotaGameBecomeMoments);

}  // namespace kestrelon::testing
