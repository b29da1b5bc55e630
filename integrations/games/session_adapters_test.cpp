// The game adapters inside a live session: the main loop's synchronisation starts a log
// adapter whose moments reach the activity log, the list shows both kinds of status, and
// the adapters' threads end with the session and the list's share of their registry.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>

#include "integrations/games/session_adapters.hpp"
#include "testing/eventually.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// Returns a copy of the first match among the recent entries, so the result stays valid after the
// temporary list is gone.
std::optional<ActivityEntry> find_entry(const Session& s, ActivityKind kind,
                                        std::string_view part) {
  for (const auto& e : recent_entries(s, 200))
    if (e.kind == kind && e.message.find(part) != std::string::npos) return e;
  return std::nullopt;
}

// Takes one log adapter and one feed through start, moment, status, stop, second start and
// teardown.
TEST(SessionAdapters, LogMomentsAndFeedStatusThroughTheSession) {
  testing::Runtime runtime;
  testing::ContentTree tree;
  const std::filesystem::path log = tree.dir / "game.log";
  testing::write_file(
      tree.roots[0] / "adapters" / "game.json",
      R"J({"id":"game","name":"The Game","paths":[")J" + log.string() +
          R"J("],"rules":[{"pattern":"(\\w+) got a kill","event":"kill","context":"$1 scored"}]})J");
  // This definition lies in the second content root, so the list has to merge both.
  testing::write_file(tree.roots[1] / "adapters" / "cs2.json",
                      R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2"})");
  // The log exists and is empty before the adapter starts, so the line appended later is the only
  // one it can read.
  testing::write_file(log, "");

  SessionOptions options;
  options.executor = runtime.io.get_executor();
  AdapterRegistryOptions adapters;
  adapters.timing = AdapterTiming{2ms, 10ms, &system_clock()};
  // The hooks have to be filled before options is moved into session_new.
  std::shared_ptr<AdapterRegistry> registry = install_game_adapters(options.hooks, adapters);
  SessionSettings settings = testing::arena_settings();
  settings.adapters = {"game", "cs2-gsi"};
  auto made = session_new(tree.roots, settings, std::move(options));
  ASSERT_TRUE(made);
  std::shared_ptr<Session> session = *made;

  // The test calls the hook itself, in place of the main loop.
  session->runtime.hooks.sync_adapters(*session);
  // Waits until the adapter is watching, so that the line appended next counts as new.
  ASSERT_TRUE(eventually([&] {
    return find_entry(*session, ActivityKind::config, "Adapter The Game: watching").has_value();
  }));
  std::ofstream(log, std::ios::app) << "12:00 Ann got a kill\n";
  // The pattern captures the word before "got a kill", so "$1 scored" becomes "Ann scored".
  ASSERT_TRUE(eventually(
      [&] { return find_entry(*session, ActivityKind::trigger, "Ann scored").has_value(); }));
  EXPECT_EQ(find_entry(*session, ActivityKind::trigger, "Ann scored")->event, "kill");

  auto list = list_adapters_status(*session, registry.get());
  ASSERT_EQ(list.size(), 2u);
  // The list is in id order: "cs2-gsi" comes before "game", so index 0 is the feed and index 1 the
  // log adapter.
  EXPECT_EQ(list[0].id, "cs2-gsi");
  ASSERT_TRUE(list[0].status);
  // An enabled feed without a post has a status, but no file and no lines.
  EXPECT_FALSE(list[0].status->file);
  EXPECT_EQ(list[0].status->lines_seen, 0u);
  ASSERT_TRUE(list[1].status);
  EXPECT_EQ(list[1].status->events_fired, 1u);
  EXPECT_EQ(list[1].resolved, log.string());

  auto doc = json::parse(
      R"({"player":{"name":"Ann","match_stats":{"kills":0}},"map":{"name":"de_nuke"}})");
  EXPECT_EQ(handle_game_state(*session, "cs2", *doc), 0u);
  doc = json::parse(
      R"({"player":{"name":"Ann","match_stats":{"kills":1}},"map":{"name":"de_nuke"}})");
  // Kills going from 0 to 1 between two posts make one moment; the first post only gave the value
  // to compare with.
  EXPECT_EQ(handle_game_state(*session, "cs2", *doc), 1u);
  list = list_adapters_status(*session, registry.get());
  EXPECT_EQ(list[0].status->file, "Ann on de_nuke");
  EXPECT_EQ(list[0].status->lines_seen, 2u);
  EXPECT_EQ(list[0].status->events_fired, 1u);
  EXPECT_EQ(list[0].status->last_event, "kill");

  // Disabling stops the log adapter; dropping the session and the list's share of the
  // registry ends every adapter thread.
  settings.adapters = {"cs2-gsi"};
  ASSERT_TRUE(update_settings(*session, settings));
  session->runtime.hooks.sync_adapters(*session);
  // Checked without waiting: the stop entry has to be there when the hook returns.
  EXPECT_TRUE(find_entry(*session, ActivityKind::config, "Adapter The Game: stopped"));
  // The log adapter is started again so that the teardown below meets an enabled one.
  settings.adapters = {"game"};
  ASSERT_TRUE(update_settings(*session, settings));
  session->runtime.hooks.sync_adapters(*session);
  const std::weak_ptr<Session> weak = session;
  const std::weak_ptr<AdapterRegistry> running = registry;
  session.reset();
  // made holds a second share of the session, which would keep it alive after the reset above.
  made = {};
  EXPECT_TRUE(weak.expired());
  // The session's hooks have released their share of the registry, so the test's own pointer is
  // what still holds it.
  EXPECT_FALSE(running.expired());
  registry.reset();
  EXPECT_TRUE(running.expired());
}

TEST(SessionAdapters, EachGameStateKindIsListedWithItsOwnFeed) {
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::write_file(tree.roots[0] / "adapters" / "cs2.json",
                      R"({"id":"cs2-gsi","name":"Counter-Strike 2","kind":"gsi_cs2"})");
  testing::write_file(tree.roots[0] / "adapters" / "dota2.json",
                      R"({"id":"dota2-gsi","name":"Dota 2","kind":"gsi_dota2"})");
  SessionOptions options;
  options.executor = runtime.io.get_executor();
  const std::shared_ptr<AdapterRegistry> registry = install_game_adapters(options.hooks);
  auto made = session_new(tree.roots, testing::arena_settings(), options);
  ASSERT_TRUE(made);
  Session& session = **made;

  // The path's game reaches its own feed, and only that one.
  auto doc = json::parse(R"({"player":{"name":"Bo"},"hero":{"name":"npc_dota_hero_axe"}})");
  // Two equal posts bring no moment, yet both count as lines seen below.
  EXPECT_EQ(handle_game_state(session, "dota2", *doc), 0u);
  EXPECT_EQ(handle_game_state(session, "dota2", *doc), 0u);
  const auto list = list_adapters_status(session, registry.get());
  ASSERT_EQ(list.size(), 2u);
  ASSERT_TRUE(list[0].status && list[1].status);
  EXPECT_EQ(list[0].status->lines_seen, 0u);
  EXPECT_FALSE(list[0].status->file);
  EXPECT_EQ(list[1].id, "dota2-gsi");
  EXPECT_EQ(list[1].status->lines_seen, 2u);
  // The shown name drops the front of the hero's name: "npc_dota_hero_axe" becomes "axe".
  EXPECT_EQ(list[1].status->file, "Bo on axe");
  EXPECT_EQ(gsi_status(session, "cs2")->posts, 0u);
  // Feeds are looked up by the game alone, so the full kind finds none.
  EXPECT_FALSE(gsi_status(session, "gsi_cs2"));
}

}  // namespace
}  // namespace kestrelon
