// The adapter list and the game-state configuration files through the dispatcher, against
// a real session whose content roots are real folders.
#include <gtest/gtest.h>

#include <string>

#include "commands/adapter_commands.hpp"
#include "commands/commands_test_support.hpp"
#include "commands/session_commands.hpp"
#include "core/product.hpp"
#include "core/settings.hpp"
#include "session/session.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::error_of;
using testing::write_file;

// The definitions live in two roots, the built-in one and the last of the world's roots, so that a
// test can put the same id in both.
struct AdapterList : ::testing::Test {
  CommandFixture world;
  std::filesystem::path builtin_adapters = world.builtin / "adapters";
  std::filesystem::path user_adapters = world.roots.back() / "adapters";

  // Only the adapter ids change: the rest of the settings is taken from a snapshot and written
  // back. The ids go in exactly as given, with no change of case.
  void enable(std::vector<std::string> ids) {
    SessionSettings settings = settings_snapshot(world.session());
    settings.adapters = std::move(ids);
    ASSERT_TRUE(update_settings(world.session(), settings));
  }
  // The list's entry with the id, as the page gets it (keys in the order written).
  std::string entry(std::string_view id) {
    const Reply reply = world.call("list_adapters");
    if (!reply) return "failed: " + reply.error();
    const std::string text = reply->text();
    // Finding an entry this way relies on "id" being the first key written. A status object can
    // begin with the same text, but it lies inside its entry, so the first match is the entry
    // itself.
    const std::string start = R"({"id":")" + std::string(id) + "\"";
    const auto at = text.find(start);
    // The leading comma matters: a nested status also starts with an id, but follows a colon, so
    // it does not end the entry early.
    if (at == std::string::npos) return "absent";
    // Each entry ends where the next begins, or at the list's end.
    const auto next = text.find(R"(,{"id":")", at + 1);
    // The last entry stops one character short of the text's end, to leave out the list's closing
    // bracket. In [{"id":"a"},{"id":"b"}] the entry a starts at 1 and the next comma is at 11,
    // giving 10 characters; b starts at 12 and the text has 23, so 22 - 12 gives 10 as well.
    return text.substr(at, (next == std::string::npos ? text.size() - 1 : next) - at);
  }
};

TEST_F(AdapterList, NoDefinitionsIsAnEmptyList) {
  // On success error_of gives "ok " and the reply's JSON text, so this expects an empty array and
  // not a refusal.
  EXPECT_EQ(error_of(world.call("list_adapters")), "ok []");
}

TEST_F(AdapterList, ListsEveryDefinitionWithItsStateInIdOrder) {
  // The log may be empty, but it must exist: the arena definition below names it, and its resolved
  // path is expected in the list.
  const std::filesystem::path log = world.dir / "logs" / "latest.log";
  write_file(log, "");
  write_file(builtin_adapters / "blocky.json",
             R"({"id":"blocky","name":"Blocky","paths":["/nowhere/kestrelon-*.log"],
                 "rules":[{"pattern":"(\\w+) fell","event":"death","context":"{1} fell"}]})");
  // The user root's definition of the same id wins.
  write_file(user_adapters / "blocky.json",
             R"({"id":"blocky","name":"My Blocky","description":"my build",)"
             R"("preset_id":"arena","paths":["/nowhere/kestrelon-*.log"],)"
             R"("rules":[{"pattern":"(\\w+) fell","event":"death","cooldown_ms":500}],)"
             R"("setup":"turn logging on"})");
  write_file(builtin_adapters / "cs2.json",
             R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2"})");
  write_file(builtin_adapters / "dota.json",
             R"({"id":"dota2-gsi","name":"Dota 2","kind":"gsi_dota2"})");
  write_file(builtin_adapters / "arena.json",
             R"({"id":"arena-log","name":"Arena","paths":[")" + log.string() + R"("]})");
  // The capital A is deliberate: it makes the second id differ from the definition's "arena-log"
  // by case alone.
  enable({"blocky", "Arena-log"});

  const Reply reply = world.call("list_adapters");
  ASSERT_TRUE(reply) << reply.error();
  std::vector<std::string> ids;
  for (const json::Value& e : reply->as_array())
    ids.push_back(e.find("id")->as_string());
  // Five files give four entries, as the two blocky definitions share an id. The arena file was
  // written last and still comes first.
  EXPECT_EQ(ids, (std::vector<std::string>{"arena-log", "blocky", "cs2-gsi", "dota2-gsi"}));

  // The user's definition replaces the built-in one whole and is not merged with it: the built-in
  // rule had a context, the user's has none, and the list shows null. No file matches the path, so
  // resolved is null too.
  EXPECT_EQ(
      entry("blocky"),
      R"({"id":"blocky","name":"My Blocky","kind":"log","description":"my build",)"
      R"("preset_id":"arena","paths":["/nowhere/kestrelon-*.log"],)"
      R"("rules":[{"pattern":"(\\w+) fell","event":"death","context":null,"cooldown_ms":500}],)"
      R"("setup":"turn logging on","enabled":true,"status":null,"resolved":null})");
  // Enabled only by its exact id; its file resolves although it does not run.
  EXPECT_EQ(entry("arena-log"),
            R"({"id":"arena-log","name":"Arena","kind":"log","description":"","preset_id":null,)"
            R"("paths":[")" +
                log.string() +
                R"("],"rules":[],"setup":"","enabled":false,)"
                R"("status":null,"resolved":")" +
                log.string() + R"("})");
  // The game-state feeds always have a status, from their game's record.
  EXPECT_EQ(entry("cs2-gsi"),
            R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2","description":"",)"
            R"("preset_id":null,"paths":[],"rules":[],"setup":"","enabled":false,)"
            R"("status":{"id":"cs2-gsi","running":false,"file":null,"lines_seen":0,)"
            R"("events_fired":0,"last_event":null,"error":null},"resolved":null})");
}

TEST_F(AdapterList, GameStateStatusFollowsThePostsAndTheSettings) {
  write_file(builtin_adapters / "cs2.json",
             R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2"})");
  // The game's record is found by "cs2", while the adapter's id is "cs2-gsi". Its fields show up
  // under the general status names: posts as lines_seen, moments as events_fired, and player and
  // second joined as the file, "Ada on de_dust2".
  world.session().games.find("cs2")->state.with([](GsiState& s) {
    s.last_post_ms = 1;
    s.player = "Ada";
    s.second = "de_dust2";
    s.posts = 3;
    s.moments = 1;
    s.last_event = "kill";
  });
  enable({"cs2-gsi"});
  const std::string status = entry("cs2-gsi");
  EXPECT_NE(status.find(R"("enabled":true,"status":{"id":"cs2-gsi","running":true,)"
                        R"("file":"Ada on de_dust2","lines_seen":3,"events_fired":1,)"
                        R"("last_event":"kill","error":null})"),
            std::string::npos)
      << status;

  // A definition added while running is listed at the next call.
  write_file(user_adapters / "dota.json",
             R"({"id":"dota2-gsi","name":"Dota 2","kind":"gsi_dota2"})");
  EXPECT_NE(entry("dota2-gsi"), "absent");
}

// The files exactly as the games read them.
constexpr std::string_view kCs2File = R"("Kestrelon"
{
  "uri" "http://127.0.0.1:3847/gsi/cs2"
  "timeout" "5.0"
  "buffer" "0.1"
  "throttle" "0.1"
  "heartbeat" "10.0"
  "auth"
  {
    "token" "test-token"
  }
  "data"
  {
    "provider" "1"
    "map" "1"
    "round" "1"
    "player_id" "1"
    "player_state" "1"
    "player_weapons" "1"
    "player_match_stats" "1"
  }
}
)";
// Differs from the other file in the address's last segment, the heartbeat of 30.0 and a data
// block of four lines instead of seven, which makes 19 lines instead of 22.
constexpr std::string_view kDota2File = R"("Kestrelon"
{
  "uri" "http://127.0.0.1:3847/gsi/dota2"
  "timeout" "5.0"
  "buffer" "0.1"
  "throttle" "0.1"
  "heartbeat" "30.0"
  "auth"
  {
    "token" "test-token"
  }
  "data"
  {
    "provider" "1"
    "map" "1"
    "player" "1"
    "hero" "1"
  }
}
)";

// The expected texts hold the port and token that the fixture starts with, so a change to either
// there must be made in both constants.
TEST(GsiConfig, TheFilesCarryTheAddressAndTheToken) {
  CommandFixture world;
  for (const auto& [command, file, lines] :
       {std::tuple{"gsi_cs2_cfg", kCs2File, 22}, std::tuple{"gsi_dota2_cfg", kDota2File, 19}}) {
    const Reply reply = world.call(command);
    ASSERT_TRUE(reply) << reply.error();
    ASSERT_TRUE(reply->is_string()) << reply->text();
    EXPECT_EQ(reply->as_string(), file) << command;
    // Counting line ends gives the number of lines only because the last line has one too; a lost
    // final line end would show here.
    EXPECT_EQ(std::count(file.begin(), file.end(), '\n'), lines);
    // The page gets it as one JSON string.
    EXPECT_EQ(json::parse(reply->text())->as_string(), file);
  }
  // The token goes in as it is stored.
  EXPECT_NE(gsi_dota2_config_text("0123456789abcdef0123456789abcdef", kApiPort)
                .find("\n    \"token\" \"0123456789abcdef0123456789abcdef\"\n"),
            std::string::npos);
}

// Uses a port other than the default, which would go unnoticed if a command wrote the default
// instead of the port in the state.
TEST(GsiConfig, TheFilesAndThePagesAddressNameThePortTheApiListensOn) {
  CommandFixture world;
  world.state->api_port = 51234;
  for (const auto& [command, uri] :
       {std::pair{"gsi_cs2_cfg", "\"uri\" \"http://127.0.0.1:51234/gsi/cs2\"\n"},
        std::pair{"gsi_dota2_cfg", "\"uri\" \"http://127.0.0.1:51234/gsi/dota2\"\n"}}) {
    const Reply reply = world.call(command);
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_NE(reply->as_string().find(uri), std::string::npos) << reply->as_string();
    // The default port must not appear anywhere in the text, not just be missing from the address
    // line.
    EXPECT_EQ(reply->as_string().find("3847"), std::string::npos) << reply->as_string();
  }
  EXPECT_EQ(error_of(world.call("api_url")), R"(ok "http://127.0.0.1:51234")");
  // While nothing listens, no file or address names a port that somebody else may hold.
  world.state->api_port = 0;
  // A refusal comes back from error_of as the bare error text, without the "ok " of a success.
  for (const char* command : {"gsi_cs2_cfg", "gsi_dota2_cfg", "api_url"})
    EXPECT_EQ(error_of(world.call(command)), kApiNotListening) << command;
}

}  // namespace
}  // namespace kestrelon::commands
