// The stinger-set commands through the dispatcher against a real session and stinger
// folder: a render, its reuse, the listing and the delete; keys from the page that would
// leave the stinger folder; a second render of the same set while the first runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "audio/stingers.hpp"
#include "commands/commands_test_support.hpp"
#include "commands/stinger_commands.hpp"
#include "core/stinger_set.hpp"
#include "core/wav.hpp"
#include "session/session.hpp"
#include "session/stingers/stinger_sets.hpp"

namespace kestrelon::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::eventually;
using ::testing::HasSubstr;
using testing::ScriptedWriter;
using ::testing::StartsWith;
using testing::write_file;
namespace fs = std::filesystem;

// Renders every line as a short WAV; while `hold` is set each render waits (at most 5 s).
class RenderingSpeaker final : public Speaker {
 public:
  std::string_view name() const override { return "cartesia"; }
  std::uint32_t sample_rate() const override { return 24000; }
  // These tests need whole rendered clips only, so a streaming call fails instead of passing
  // unnoticed.
  Task<ProviderResult<SpeechStream>> speak(std::string_view) override {
    co_return std::unexpected(ProviderError::protocol("speech not scripted"));
  }
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view,
                                                         std::string_view) override {
    // Counted before the wait, so a test can tell that a render has begun while it is still held.
    ++started;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // 500 waits of 10 ms make the 5 s limit, so a test that fails with `hold` still set does not
    // hang. Each round suspends instead of blocking the thread and reads `hold` again.
    for (int i = 0; hold.load() && i < 500; ++i) {
      timer.expires_after(10ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // 480 mono samples at 24000 Hz last 20 ms.
    const std::vector<float> samples(480, 0.25f);
    co_return write_wav(samples, 24000, 1);
  }
  // Atomic because the test body changes and polls these while renders may be running on another
  // thread.
  std::atomic<bool> hold{false};
  std::atomic<int> started{0};
};

// Provider, voice, persona and preset in that order, matching the four parts of the array keys
// below.
constexpr std::string_view kKeyText = "cartesia/voice-a/alpha/arena";

// Members are initialised in the order they are declared: `root` reads `world`, so `world` must
// stay first.
struct StingerCommands : ::testing::Test {
  CommandFixture world;
  fs::path root = *world.folder.stingers_dir();
  std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::shared_ptr<RenderingSpeaker> speaker = std::make_shared<RenderingSpeaker>();

  void SetUp() override {
    set_stinger_root(world.session(), root);
    set_writer(world.session(), writer);
    set_speaker(world.session(), speaker);
    // Two numbered lines, one in each numbering style, give two reactions for every event written.
    writer->reply({"1. [laughs] No way\n2) [gasps] Wow"});
  }
  std::vector<std::string> messages() const {
    // Status entries are left out, so the counts and before-and-after comparisons see only the
    // other kinds of message.
    std::vector<std::string> out;
    for (const ActivityEntry& e : recent_entries(*world.state->session, 1000))
      if (e.kind != ActivityKind::status) out.push_back(e.message);
    return out;
  }
  // Counts entries equal to the whole message; one that merely contains it does not match.
  std::size_t count_of(std::string_view message) const {
    const auto all = messages();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), message));
  }
};

// Follows one set through its whole life. The steps depend on the disk state left by the ones
// before, so their order matters.
TEST_F(StingerCommands, RendersReusesListsAndDeletesTheCurrentSet) {
  auto rendered = world.call("render_stingers", R"({"force":false})");
  ASSERT_TRUE(rendered) << rendered.error();
  // Arena's high and urgent events (ace, kill), two reactions each.
  EXPECT_THAT(rendered->text(), StartsWith(R"({"provider":"cartesia","voice_id":"voice-a",)"
                                           R"("persona_id":"alpha","preset_id":"arena",)"
                                           R"("model":"cartesia","rendered_at":)"));
  EXPECT_THAT(rendered->text(), HasSubstr(R"("clips":4,)"));
  EXPECT_THAT(rendered->text(), HasSubstr(R"("events":["ace","kill"]})"));
  EXPECT_TRUE(has_stinger_set(*world.session().stingers.library, kKeyText));
  EXPECT_EQ(count_of("Rendered 4 stingers (2 events) for this voice"), 1u);
  // One request per event: two events make 2 writes, and two lines from each make the 4 clips.
  const std::size_t writes = writer->requests().size();
  EXPECT_EQ(writes, 2u);

  // Not forced: the set on disk is the answer, and nothing is written or spoken.
  auto reused = world.call("render_stingers", R"({"force":false})");
  ASSERT_TRUE(reused) << reused.error();
  // Equal text includes `rendered_at`, which shows that the stored manifest was returned and not a
  // new one.
  EXPECT_EQ(reused->text(), rendered->text());
  EXPECT_EQ(writer->requests().size(), writes);

  auto listed = world.call("list_stinger_sets");
  ASSERT_TRUE(listed) << listed.error();
  // The path is pasted in without JSON escaping, so this comparison needs a root without quotes or
  // backslashes.
  EXPECT_EQ(listed->text(), R"({"sets":[)" + rendered->text() + R"(],"current":")" +
                                std::string(kKeyText) + R"(","rendering":[],"root":")" +
                                root.string() + R"("})");

  // Forced: rendered again.
  ASSERT_TRUE(world.call("render_stingers", R"({"force":true})"));
  // Forcing repeats both writes, 2 + 2 = 4, even though the set is on disk.
  EXPECT_EQ(writer->requests().size(), writes + 2);

  // The key as the page holds it (a whole manifest reads as its key), and as an array.
  auto deleted =
      world.call("delete_stinger_set", std::string_view("{\"key\":" + rendered->text() + "}"));
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->text(), "null");
  // The provider's folder is gone too, not just the set's own: parents left empty are removed with
  // it.
  EXPECT_FALSE(fs::exists(root / "cartesia"));
  EXPECT_FALSE(has_stinger_set(*world.session().stingers.library, kKeyText));
  EXPECT_EQ(count_of("Deleted stinger set " + std::string(kKeyText)), 1u);
  // Deleting a set that is already gone succeeds and is reported again, which takes the count from
  // 1 to 2.
  EXPECT_TRUE(
      world.call("delete_stinger_set", R"({"key":["cartesia","voice-a","alpha","arena"]})"));
  EXPECT_EQ(count_of("Deleted stinger set " + std::string(kKeyText)), 2u);
  EXPECT_EQ(world.call("list_stinger_sets")->as_object().find("sets")->as_array().size(), 0u);
}

TEST_F(StingerCommands, KeysThatWouldLeaveTheStingerFolderRemoveNothing) {
  // A set of another key that must survive, and a folder outside the stinger folder.
  ASSERT_TRUE(world.call("render_stingers", R"({"force":false})"));
  const fs::path outside = world.dir / "outside";
  write_file(outside / "a" / "b" / "c" / "keep.txt", "x");
  write_file(outside / "b" / "c" / "keep.txt", "x");
  // Every part of the key that goes through this link is a plain name, so only comparing resolved
  // paths can refuse it.
  fs::create_directory_symlink(outside, root / "linked");
  // Taken after the render, so that any message added by a refused delete shows up as a difference
  // at the end.
  const std::size_t entries = messages().size();

  // Not all of these leave the folder: "." first names voice-a/alpha/arena under the root, and
  // ".." last names cartesia/voice-a, the parent of all that voice's sets. These need the check on
  // the parts. Three ".." after cartesia climb two levels above the root.
  const char* keys[] = {
      R"({"key":["..","outside","a","b"]})",
      R"({"key":["cartesia","..","..",".."]})",
      R"({"key":[".","voice-a","alpha","arena"]})",
      R"({"key":["","voice-a","alpha","arena"]})",
      R"({"key":["cartesia","voice-a","alpha",".."]})",
      R"({"key":["linked","a","b","c"]})",
  };
  for (const char* key : keys) {
    auto refused = world.call("delete_stinger_set", key);
    ASSERT_FALSE(refused) << key;
    EXPECT_THAT(refused.error(), StartsWith("invalid stinger set key ")) << key;
  }
  EXPECT_TRUE(fs::exists(outside / "a" / "b" / "c" / "keep.txt"));
  EXPECT_TRUE(fs::exists(outside / "b" / "c" / "keep.txt"));
  // The set rendered at the start must survive both on disk and in the library.
  EXPECT_TRUE(
      fs::exists(stinger_set_dir(root, {"cartesia", "voice-a", "alpha", "arena"}) / "set.json"));
  EXPECT_TRUE(has_stinger_set(*world.session().stingers.library, kKeyText));
  EXPECT_EQ(messages().size(), entries);

  // Malformed keys are the argument reader's refusals.
  auto missing = world.call("delete_stinger_set", R"({"key":{"provider":"cartesia"}})");
  ASSERT_FALSE(missing);
  EXPECT_THAT(missing.error(), StartsWith("invalid args `key` for command `delete_stinger_set`: "
                                          "missing field `voice_id`"));
  // `force` has no default; leaving it out is an error, not a plain render.
  EXPECT_EQ(world.call("render_stingers").error(),
            "invalid args `force` for command `render_stingers`: command render_stingers missing "
            "required key force");
}

TEST_F(StingerCommands, WithoutAStingerFolder) {
  set_stinger_root(world.session(), std::nullopt);
  auto listed = world.call("list_stinger_sets");
  ASSERT_TRUE(listed);
  // The current key comes from the voice setup, not from the folder, so it is still listed.
  EXPECT_EQ(listed->text(),
            R"({"sets":[],"current":")" + std::string(kKeyText) + R"(","rendering":[],"root":""})");
  EXPECT_EQ(world.call("render_stingers", R"({"force":true})").error(),
            "no stinger library configured");
  // With no root the key's parts are still checked, and a well-formed key is accepted and reported
  // though no folder is configured.
  EXPECT_TRUE(
      world.call("delete_stinger_set", R"({"key":["cartesia","voice-a","alpha","arena"]})"));
  EXPECT_EQ(count_of("Deleted stinger set " + std::string(kKeyText)), 1u);

  // No speaker: no current key.
  set_stinger_root(world.session(), root);
  // The root is back by now, so the speaker is the only thing missing and the errors below can
  // come from nothing else.
  set_speaker(world.session(), nullptr);
  EXPECT_EQ(world.call("list_stinger_sets")->as_object().find("current")->kind(), json::Kind::Null);
  EXPECT_EQ(world.call("render_stingers", R"({"force":false})").error(),
            "no speaker configured (add an API key in Settings)");
}

// Holds the first render open in the speaker, so the second request is certain to arrive while it
// runs.
TEST_F(StingerCommands, ASecondRenderOfTheSameSetIsRefusedWhileTheFirstRuns) {
  speaker->hold = true;
  std::promise<Reply> first;
  auto first_reply = first.get_future();
  // Dispatched directly because the reply cannot come until the speaker is released. The callback
  // refers to `first`, which therefore has to outlive it.
  ASSERT_TRUE(dispatch_command(world.state, "render_stingers", *json::parse(R"({"force":true})"),
                               [&first](Reply r) { first.set_value(std::move(r)); }));
  // Once a clip has started, the first render has claimed the set; asking earlier could let the
  // second request win.
  ASSERT_TRUE(eventually([&] { return speaker->started.load() > 0; }));

  auto listed = world.call("list_stinger_sets");
  ASSERT_TRUE(listed);
  EXPECT_THAT(listed->text(), HasSubstr(R"("rendering":[")" + std::string(kKeyText) + R"("])"));
  const std::size_t entries = messages().size();
  EXPECT_EQ(world.call("render_stingers", R"({"force":true})").error(),
            "that set is already rendering");
  // The refusal goes only to the caller and leaves no message in the activity entries.
  EXPECT_EQ(messages().size(), entries);

  // Must come before the wait below, since every clip would otherwise sit out its full 5 s.
  speaker->hold = false;
  ASSERT_EQ(first_reply.wait_for(10s), std::future_status::ready);
  auto done = first_reply.get();
  ASSERT_TRUE(done) << done.error();
  // By the time the reply arrives the key has left the list of renders under way, so the set can
  // be rendered again.
  EXPECT_THAT(world.call("list_stinger_sets")->text(), HasSubstr(R"("rendering":[])"));
}

}  // namespace
}  // namespace kestrelon::commands
