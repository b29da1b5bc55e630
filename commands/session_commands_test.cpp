// The session and status commands through the dispatcher, against a real session.
#include <gtest/gtest.h>

#include <limits>

#include "commands/commands_test_support.hpp"
#include "core/settings.hpp"
#include "core/status.hpp"
#include "session/session.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::error_of;
using testing::has_message;

struct SessionCommands : ::testing::Test {
  CommandFixture world;
  // Asks for a new status each time, so the answer follows the test clock: a hold that has run out
  // reads as not muted without any further command.
  bool muted() { return status_snapshot(world.session()).muted; }
  // The lambda returns the queue by value, so the tests look at a copy and not at the director's
  // own list after the access has ended.
  std::vector<MomentItem> queue() {
    return world.session().director.with([](const Director& d) { return d.queue; });
  }
};

TEST_F(SessionCommands, MuteReadsItsSecondsAndSaturates) {
  const std::string refused = "invalid args `seconds` for command `mute`: ";
  // A missing key, a negative number and a fraction each get their own text. None is rounded or
  // clamped to a usable count.
  EXPECT_EQ(error_of(world.call("mute", "{}")),
            refused + "command mute missing required key seconds");
  EXPECT_EQ(error_of(world.call("mute", R"({"seconds":-5})")),
            refused + "invalid value: integer `-5`, expected u64");
  EXPECT_EQ(error_of(world.call("mute", R"({"seconds":1.5})")),
            refused + "invalid type: floating point `1.5`, expected u64");
  // The refused calls never reached the session, which would have logged the hold.
  EXPECT_FALSE(has_message(world.session(), "Muted for -5s"));

  // Zero is a valid count: the command logs the mute, but the hold ends at the present instant, so
  // the status doesn't show it.
  EXPECT_EQ(error_of(world.call("mute", R"({"seconds":0})")), "ok null");
  EXPECT_TRUE(has_message(world.session(), "Muted for 0s"));
  EXPECT_FALSE(muted());

  // Puts a moment in the queue first; without it, the empty queue after the mute would prove
  // nothing.
  ASSERT_TRUE(world.call("trigger", R"({"event":"kill"})"));
  EXPECT_EQ(error_of(world.call("mute", R"({"seconds":300})")), "ok null");
  EXPECT_TRUE(muted());
  EXPECT_TRUE(queue().empty());
  // One second past the 300-second hold, so the mute ends by time alone, without an unmute.
  world.clock.advance(std::chrono::seconds(301));
  EXPECT_FALSE(muted());

  // Any count is taken: the hold ends at the clock's last instant.
  EXPECT_EQ(error_of(world.call("mute", R"({"seconds":18446744073709551615})")), "ok null");
  EXPECT_TRUE(has_message(world.session(), "Muted for 18446744073709551615s"));
  // A hundred years of 365 days. A deadline that had wrapped round would lie in the past and read
  // as not muted.
  world.clock.advance(std::chrono::hours(24 * 365 * 100));
  EXPECT_TRUE(muted());

  EXPECT_EQ(error_of(world.call("unmute")), "ok null");
  EXPECT_FALSE(muted());
  EXPECT_TRUE(has_message(world.session(), "Unmuted"));
}

TEST_F(SessionCommands, UnmuteWhileNotMutedStillReports) {
  const std::size_t before = testing::entry_count(world.session());
  // Unmute reads no arguments, so the extra "state" key is ignored and not refused.
  EXPECT_EQ(error_of(world.call("unmute", R"({"state":1})")), "ok null");
  const auto entries = recent_entries(world.session(), 1);
  // Exactly one entry is added even though no hold was in force, which also means that back()
  // below has an entry to return.
  ASSERT_EQ(testing::entry_count(world.session()), before + 1);
  EXPECT_EQ(entries.back().message, "Unmuted");
  EXPECT_EQ(entries.back().kind, ActivityKind::status);
}

TEST_F(SessionCommands, TriggerQueuesAHotkeyMoment) {
  struct Case {
    std::string_view args;
    std::string_view event;
    Priority priority;
    std::optional<std::string> detail;
  };
  // With the priority missing or null, the event's own applies: high for "kill". A given one wins
  // over it, as "urgent" does. An event the preset doesn't know, "dance", is queued as "custom"
  // with normal priority.
  const Case cases[] = {
      {R"({"event":"kill"})", "kill", Priority::high, std::nullopt},
      {R"({"event":"kill","context":null,"priority":null})", "kill", Priority::high, std::nullopt},
      {R"({"event":"kill","context":"a clutch","priority":"urgent"})", "kill", Priority::urgent,
       "a clutch"},
      {R"({"event":"dance"})", "custom", Priority::normal, std::nullopt},
  };
  for (const Case& c : cases) {
    // Empties the queue between rows, so that a size of 1 can only come from this row's trigger.
    world.session().director.with([](Director& d) { d.queue.clear(); });
    ASSERT_EQ(error_of(world.call("trigger", c.args)), "ok null") << c.args;
    const auto queued = queue();
    ASSERT_EQ(queued.size(), 1u) << c.args;
    EXPECT_EQ(queued[0].event_id, c.event) << c.args;
    EXPECT_EQ(queued[0].priority, c.priority) << c.args;
    EXPECT_EQ(queued[0].source, TriggerSource::hotkey) << c.args;
    // Rows with no detail leave it unchecked; they don't claim that it is empty.
    if (c.detail) {
      EXPECT_EQ(queued[0].detail, c.detail) << c.args;
    }
  }

  world.session().director.with([](Director& d) { d.queue.clear(); });
  const std::size_t entries = testing::entry_count(world.session());
  // Only the start of the text is compared, which ties the refusal to the argument and the command
  // but leaves the list of accepted names open.
  EXPECT_TRUE(error_of(world.call("trigger", R"({"event":"kill","priority":"loud"})"))
                  .starts_with("invalid args `priority` for command `trigger`: "));
  EXPECT_EQ(error_of(world.call("trigger", R"({"context":"x"})")),
            "invalid args `event` for command `trigger`: command trigger missing required key "
            "event");
  // Command names are matched with their case, so "Trigger" is unknown although "trigger" exists.
  EXPECT_EQ(error_of(world.call("Trigger", R"({"event":"kill"})")), "Command Trigger not found");
  EXPECT_TRUE(queue().empty());
  // None of the three refused calls left an activity entry; their errors go back to the caller
  // alone.
  EXPECT_EQ(testing::entry_count(world.session()), entries);
}

TEST_F(SessionCommands, TriggerFailsWithTheSessionsText) {
  // The settings name a preset that the content no longer holds.
  world.session().settings.write([](SessionSettings& s) { s.preset_id = "gone"; });
  // The arguments are valid here, so the failure comes from push_event, and its text is passed on
  // without the "invalid args" prefix.
  EXPECT_EQ(error_of(world.call("trigger", R"({"event":"kill"})")), "unknown preset 'gone'");
  EXPECT_TRUE(queue().empty());
}

TEST_F(SessionCommands, StatusKeepsItsSixteenKeysInOrder) {
  const Reply status = world.call("get_status");
  ASSERT_TRUE(status) << status.error();
  const std::string text = status->text();
  // The expected text stops at the opening brace of "clips", which is the last key. Its contents
  // are left open, and the "}}" checked next closes first that object and then the status.
  EXPECT_TRUE(text.starts_with(
      R"({"ready":false,"speaking":false,"pending":0,"muted":false,"persona_id":"alpha",)"
      R"("preset_id":"arena","writer":null,"speaker":null,"audio":null,"lines_spoken":0,)"
      R"("last_ttfa_ms":null,"transcriber":null,"mic":null,"obs":null,"viewer":null,"clips":{)"))
      << text;
  EXPECT_TRUE(text.ends_with("}}")) << text;
  // Compares with a direct serialisation of the snapshot, so the command may not add, drop or
  // reorder anything.
  EXPECT_EQ(text, json::to_text(status_snapshot(world.session())));
}

TEST_F(SessionCommands, ReportsSettingsActivityHotkeysAndToken) {
  const Reply settings = world.call("get_settings");
  ASSERT_TRUE(settings);
  EXPECT_EQ(settings->text(), json::to_text(settings_snapshot(world.session())));
  EXPECT_TRUE(settings->text().starts_with(R"({"persona_id":"alpha",)")) << settings->text();

  // The log keeps 200 entries. Of the 210 emitted here the first ten drop out, so a request for
  // 1000 gives "entry 10" to "entry 209".
  for (int i = 0; i < 210; ++i)
    emit(world.session(), activity_entry_new(ActivityKind::status, "entry " + std::to_string(i)));
  const Reply all = world.call("recent_activity", R"({"count":1000})");
  ASSERT_TRUE(all);
  ASSERT_EQ(all->as_array().size(), 200u);
  EXPECT_EQ(all->as_array().front().find("message")->as_string(), "entry 10");
  EXPECT_EQ(all->as_array().back().find("message")->as_string(), "entry 209");
  // Unset fields are left out; the record's own order is kept.
  EXPECT_EQ(all->as_array().back().find("caption"), nullptr);
  EXPECT_TRUE(all->text().starts_with(R"([{"id":")")) << all->text().substr(0, 40);
  const Reply none = world.call("recent_activity", R"({"count":0})");
  ASSERT_TRUE(none);
  // A count of zero is answered with an empty list and is not an error.
  EXPECT_EQ(none->text(), "[]");
  // A number inside a string isn't converted, even though its digits are valid.
  EXPECT_EQ(error_of(world.call("recent_activity", R"({"count":"80"})")),
            "invalid args `count` for command `recent_activity`: invalid type: string \"80\", "
            "expected u64");

  const Reply hotkeys = world.call("hotkey_status");
  ASSERT_TRUE(hotkeys);
  EXPECT_EQ(hotkeys->text(), json::to_text(kestrelon::hotkey_status(*world.state->hotkeys)));
  // No daemon has been started in this fixture, so the status reads as not running.
  EXPECT_TRUE(hotkeys->text().starts_with(R"({"running":false,)")) << hotkeys->text();

  const Reply token = world.call("api_token");
  ASSERT_TRUE(token);
  EXPECT_EQ(token->text(), R"("test-token")");
}

}  // namespace
}  // namespace kestrelon::commands
