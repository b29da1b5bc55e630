// change_settings against a real session, data folder and provider set-up: what runs,
// what the file holds and whether the providers are rebuilt, by option and by outcome.
// The viewer mute and the hotkey remap of a change are shown by the settings command's
// tests, which go through here.
#include "shell/settings_change.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/settings.hpp"
#include "session/session.hpp"
#include "testing/app_fixture.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

// Counts the activity entries, among up to 1000 recent ones, whose message starts with "Writer: ".
// The count covers the whole session, so callers read it before and after a change and compare the
// two.
std::size_t provider_builds(const Session& session) {
  std::size_t n = 0;
  for (const ActivityEntry& e : recent_entries(session, 1000))
    n += e.message.starts_with("Writer: ") ? 1 : 0;
  return n;
}

// Pairs each outcome with both values of the key flag, and checks the build count, the reported
// error and the settings the session runs afterwards.
TEST(ChangeSettings, WhatRunsWhatIsSavedAndWhatIsRebuilt) {
  enum class Outcome { saved, save_fails, refused };
  struct Case {
    const char* what;
    bool keys_changed;
    Outcome outcome;
    std::size_t builds;  // provider builds the change makes
  };
  // The build count follows the key flag alone: 1 in the three rows with new keys, even when the
  // save fails or the record is refused, and 0 in the others.
  const Case cases[] = {
      {"a volume change", false, Outcome::saved, 0},
      {"the same settings with new keys", true, Outcome::saved, 1},
      {"a failed save", false, Outcome::save_fails, 0},
      {"a failed save with new keys", true, Outcome::save_fails, 1},
      {"a refused record", false, Outcome::refused, 0},
      {"a refused record with new keys", true, Outcome::refused, 1},
  };
  for (const Case& c : cases) {
    // A fresh world for each row: the folder put in the file's place and the activity entries of
    // one row would otherwise spoil the next.
    testing::AppFixture world;
    const fs::path file = *world.folder.settings_path();
    const SessionSettings before = settings_snapshot(world.session());
    SessionSettings next = before;
    // In the saved row with new keys the settings stay equal to the current ones, so the one build
    // expected there can only come from the flag.
    if (!c.keys_changed) next.volume = 33;
    // A folder that is not empty cannot be replaced by a file, so the save fails on a real error.
    if (c.outcome == Outcome::save_fails) fs::create_directories(file / "in-the-way");
    if (c.outcome == Outcome::refused) next.preset_id = "nope";
    // Read after the fixture has started, so builds made by the start itself do not count.
    const std::size_t builds = provider_builds(world.session());

    const auto changed = change_settings(*world.state, next, {.keys_changed = c.keys_changed});
    EXPECT_EQ(provider_builds(world.session()), builds + c.builds) << c.what;
    const SessionSettings now = settings_snapshot(world.session());
    switch (c.outcome) {
      case Outcome::saved:
        // The streamed error() is evaluated only when the check fails, which is when there is an
        // error to read.
        EXPECT_TRUE(changed) << c.what << ": " << changed.error();
        EXPECT_EQ(now.volume, next.volume) << c.what;
        EXPECT_EQ(read_file(file), json::to_text(next, true)) << c.what;
        break;
      case Outcome::save_fails:
        ASSERT_FALSE(changed) << c.what;
        EXPECT_FALSE(changed.error().empty()) << c.what;
        EXPECT_EQ(json::to_text(now), json::to_text(before)) << c.what;
        break;
      case Outcome::refused:
        ASSERT_FALSE(changed) << c.what;
        EXPECT_EQ(changed.error(), "unknown preset 'nope'") << c.what;
        EXPECT_EQ(json::to_text(now), json::to_text(before)) << c.what;
        // A refused record must be turned down before anything is written, so no file may appear.
        EXPECT_FALSE(fs::exists(file)) << c.what;
        break;
    }
  }
}

TEST(ViewerMute, FollowsTheViewerSwitch) {
  struct Case {
    bool old_on;
    std::string old_channel;
    bool new_on;
    std::string new_channel;
    std::optional<ViewerMute> expected;
  };
  // Switching off names the old channel with true: on "old" to off "new" gives {"old", true}.
  // Switching on, or changing the channel while on, names the new one with false and keeps its
  // spaces. A channel of spaces alone gives nothing, nor does an edit while the switch stays off.
  const Case cases[] = {
      {false, "a", false, "a", std::nullopt},
      {true, "a", true, "a", std::nullopt},
      {true, "old", false, "new", ViewerMute{"old", true}},
      {false, "", true, " chan ", ViewerMute{" chan ", false}},
      {true, "a", true, "b", ViewerMute{"b", false}},
      {false, "", true, "   ", std::nullopt},
      {false, "a", false, "b", std::nullopt},
  };
  for (const Case& c : cases) {
    SessionSettings a = default_settings(), b = default_settings();
    a.viewer_triggers = c.old_on;
    a.viewer_channel = c.old_channel;
    b.viewer_triggers = c.new_on;
    b.viewer_channel = c.new_channel;
    EXPECT_EQ(viewer_mute_change(a, b), c.expected) << c.old_channel << " -> " << c.new_channel;
  }
}

}  // namespace
}  // namespace kestrelon
