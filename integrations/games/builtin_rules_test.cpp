// The built-in log adapters' rules against lines in their game's own log format.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "integrations/games/adapter_defs.hpp"
#include "integrations/games/games_test_support.hpp"
#include "integrations/games/log_adapter.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::RecordingSink;

// Loads the minecraft definition from the content directory, so a change to its rules there is
// tested here without touching this code.
TEST(MinecraftRules, DeathsAndAdvancementsFromTheClientLog) {
  const fs::path root = KESTRELON_CONTENT_DIR;
  const auto all = load_all_adapters({root});
  ASSERT_TRUE(all.contains("minecraft"));
  const LogAdapter& def = all.at("minecraft");
  // Compared by index and with the placeholder unexpanded, so reordering the definition's paths
  // fails here.
  EXPECT_EQ(def.paths[1], "${HOME}/.minecraft/logs/latest.log");
  CompiledRules compiled = compile_rules(def.rules);
  // Ends the test on a rule that does not compile, because the cases below would then say nothing
  // useful.
  ASSERT_FALSE(compiled.error) << *compiled.error;

  // One log line and the single moment it must push; context is null as well when event is.
  struct Case {
    const char* line;
    const char* event;  // nullptr: no moment
    const char* context;
  };
  // Deaths must gain a final full stop, and advancements must lose their square brackets, as
  // "[Stone Age]" becomes "Stone Age.". The last four lines must stay silent: a server thread
  // line, a player quoting a death in chat, a join, and a loading message that merely contains the
  // word advancements.
  const Case cases[] = {
      {"[18:03:51] [Render thread/INFO]: [System] [CHAT] Steve was slain by Zombie", "killed",
       "Steve was slain by Zombie."},
      {"[18:04:02] [Render thread/INFO]: [System] [CHAT] Alex_99 fell from a high place", "killed",
       "Alex_99 fell from a high place."},
      {"[18:04:40] [Render thread/INFO]: [System] [CHAT] Steve tried to swim in lava to escape "
       "Creeper",
       "killed", "Steve tried to swim in lava to escape Creeper."},
      {"[18:05:13] [Render thread/INFO]: [System] [CHAT] Steve drowned", "killed",
       "Steve drowned."},
      {"[09:12:44] [Client thread/INFO]: [CHAT] Steve was shot by Skeleton", "killed",
       "Steve was shot by Skeleton."},
      {"[18:06:30] [Render thread/INFO]: [System] [CHAT] Steve has made the advancement [Stone "
       "Age]",
       "advancement", "Steve has made the advancement Stone Age."},
      {"[18:40:02] [Render thread/INFO]: [System] [CHAT] Alex has completed the challenge [Monster "
       "Hunter]",
       "advancement", "Alex has completed the challenge Monster Hunter."},
      {"[18:41:10] [Render thread/INFO]: [System] [CHAT] Alex has reached the goal [Sky's the "
       "Limit]",
       "advancement", "Alex has reached the goal Sky's the Limit."},
      // The integrated server's copy of a death: the client's chat line already told it.
      {"[18:03:51] [Server thread/INFO]: Steve was slain by Zombie", nullptr, nullptr},
      {"[18:07:00] [Render thread/INFO]: [CHAT] <Alex> Steve was slain by Zombie lol", nullptr,
       nullptr},
      {"[18:07:05] [Render thread/INFO]: [System] [CHAT] Steve joined the game", nullptr, nullptr},
      {"[18:07:09] [Render thread/INFO]: Loaded 1271 advancements", nullptr, nullptr},
  };
  AdapterStatus status;
  RecordingSink sink;
  MonoTime now{};
  for (const Case& c : cases) {
    // One sink serves all cases, so the moments of the line before must go first.
    sink.clear();
    // Gives each line its own time: the first is applied at 2 s and the twelfth at 24 s.
    now += std::chrono::seconds(2);
    apply_rules(compiled.rules, c.line, now, status, sink);
    const auto moments = sink.moments();
    if (c.event == nullptr) {
      EXPECT_TRUE(moments.empty()) << c.line;
      continue;
    }
    // Guards the index below, and also fails when two rules both push for one line.
    ASSERT_EQ(moments.size(), 1u) << c.line;
    EXPECT_EQ(moments[0].event, c.event) << c.line;
    EXPECT_EQ(moments[0].context, c.context) << c.line;
  }
}

}  // namespace
}  // namespace kestrelon
