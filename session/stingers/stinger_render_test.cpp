// Rendering a stinger set through the writer and the speaker's render call, writing and
// loading it, its failures and entries, and the main loop's reload and the delete.
#include "session/stingers/stinger_render.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "core/wav.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "testing/eventually.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::ContentTree;
using ::testing::ElementsAre;
using testing::eventually;
using ::testing::HasSubstr;
using testing::Runtime;
using testing::ScriptedWriter;

// Renders every text as a short WAV file; fails the n-th render (from 0) when told to.
class RenderingSpeaker final : public Speaker {
 public:
  // The name has to equal the provider of the fixture's key: a render whose key names another
  // provider is refused with "active speaker is cartesia, set wants elevenlabs". It also opens the
  // error for a reply that is not audio.
  explicit RenderingSpeaker(std::string name) : name_(std::move(name)) {}
  std::string_view name() const override { return name_; }
  std::uint32_t sample_rate() const override { return 24000; }
  Task<ProviderResult<SpeechStream>> speak(std::string_view) override {
    // Sets are built through render() alone, so a path that strays into live speech ends in an
    // error instead of passing unnoticed.
    co_return std::unexpected(ProviderError::protocol("speech not scripted"));
  }
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                         std::string_view text) override {
    // Renders may run on the runtime's threads, so the call is recorded under the lock. The body
    // has no co_await, so the coroutine cannot suspend while it holds the mutex.
    std::lock_guard lock(mutex);
    // Taken before the call is recorded, so the first render is 0. A failing call is recorded as
    // well, and clearing `rendered` restarts the numbering that fail_at and reply_from refer to.
    const int n = static_cast<int>(rendered.size());
    rendered.emplace_back(std::string(voice), std::string(text));
    if (fail_at && *fail_at == n)
      co_return std::unexpected(ProviderError::status_error(500, "down"));
    // Comes after the fail_at check, so a scripted failure wins over a scripted reply for the same
    // render.
    if (reply && n >= reply_from) co_return *reply;
    // 240 samples are 10 ms at 24000 Hz, and the text's length picks 10 to 50 ms. "[laughs] No
    // way" has 15 characters: 15 % 5 + 1 = 1, so 240 samples; "[gasps] Wow" has 11, so 480.
    const std::vector<float> samples(240 * (text.size() % 5 + 1), 0.25f);
    co_return write_wav(samples, 24000, 1);
  }

  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> rendered;
  // Matched by equality: just that one render fails, and the value stays set until a test resets
  // it.
  std::optional<int> fail_at;
  // Answered as it is from the n-th render on (from 0), when set.
  std::optional<std::vector<std::uint8_t>> reply;
  int reply_from = 0;

 private:
  std::string name_;
};

// Two of the six events qualify: "ace" and "kill". "custom" is left out though urgent, "plant" has
// no description and "loot" is low. "kill" and "round" both lack a priority, yet only "kill"
// counts as high, so the default depends on the event id.
constexpr std::string_view kStingerPreset = R"({"id":"duel","name":"Duel","description":"d",
"player_term":"player","callouts":{},
"events":{"kill":{"description":"a kill"},
          "ace":{"description":"the whole team","priority":"urgent"},
          "custom":{"description":"anything","priority":"urgent"},
          "plant":{"priority":"high"},
          "loot":{"description":"loot","priority":"low"},
          "round":{"description":"a round"}}})";

struct StingerRenderTest : ::testing::Test {
  // Declared first and therefore destroyed last: the session holds this runtime's executor and has
  // to go before it.
  Runtime runtime;
  ContentTree tree;
  testing::TempDir stingers{"kestrelon-stingers"};
  std::shared_ptr<Session> session;
  std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::shared_ptr<RenderingSpeaker> speaker = std::make_shared<RenderingSpeaker>("cartesia");
  // The key that the settings, the persona's voice and the speaker's name below add up to. The
  // automatic render works out its own key, so the tests find its set under this one only while
  // they agree.
  const SetKey key{"cartesia", "voice-a", "alpha", "duel"};

  void SetUp() override {
    // Has to be on disk before the session is created from these roots; a later change to the file
    // needs reload_content().
    testing::write_file(tree.roots[1] / "presets" / "duel.json", kStingerPreset);
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    install_stinger_hooks(o.hooks);
    SessionSettings settings = default_settings();
    settings.persona_id = "alpha";
    settings.preset_id = "duel";
    settings.stinger_count = 2;
    session = *session_new(tree.roots, settings, std::move(o));
    set_stinger_root(*session, stingers.path());
    set_writer(*session, writer);
    set_speaker(*session, speaker);
    // Entries logged while the session is set up are not part of what a test expects.
    clear_entries_seen();
  }

  // Runs the automatic task to its end. It returns nothing, so the tests judge it by the entries,
  // the files, the library and the recorded calls.
  void render() { runtime.run(render_stinger_set_auto(session)); }
  // The messages of the entries published since the last clear_entries_seen().
  std::vector<std::string> messages() const {
    const auto all = recent_entries(*session, 1000);
    std::vector<std::string> out;
    // `seen_` is a position in the list from its oldest entry, which holds as long as the log
    // stays below the 1000 entries asked for. The min keeps the start within the list, and status
    // entries are skipped.
    for (std::size_t i = std::min(seen_, all.size()); i < all.size(); ++i)
      if (all[i].kind != ActivityKind::status) out.push_back(all[i].message);
    return out;
  }
  void clear_entries_seen() { seen_ = recent_entries(*session, 1000).size(); }
  std::size_t seen_ = 0;
};

TEST(StingerRenderRules, EventsCountAndPrompt) {
  GamePreset preset;
  // No priority is given here or for "round", and "death" is normal outright: of these three only
  // "kill" is expected below.
  preset.events["kill"] = EventDef{"a kill", std::nullopt, std::nullopt, std::nullopt};
  preset.events["ace"] = EventDef{"ace", Priority::urgent, std::nullopt, std::nullopt};
  preset.events["custom"] = EventDef{"any", Priority::urgent, std::nullopt, std::nullopt};
  preset.events["plant"] = EventDef{std::nullopt, Priority::high, std::nullopt, std::nullopt};
  preset.events["death"] = EventDef{"died", Priority::normal, std::nullopt, std::nullopt};
  preset.events["round"] = EventDef{"a round", std::nullopt, std::nullopt, std::nullopt};
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(stinger_set_events(preset), ElementsAre(Pair{"ace", "ace"}, Pair{"kill", "a kill"}));

  // Covers both ends of 1..6 and what lies outside: 0 is raised to 1, 9 and 255 come down to 6.
  // The setting stays an int so that a failure prints it as a number, not as a character.
  for (auto [setting, n] :
       {std::pair<int, unsigned>{0, 1}, {1, 1}, {3, 3}, {6, 6}, {9, 6}, {255, 6}})
    EXPECT_EQ(stinger_count_per_event(static_cast<std::uint8_t>(setting)), n) << setting;

  EXPECT_EQ(stinger_user_prompt(3, "a kill"),
            "Write 3 DIFFERENT instant reactions to this moment: a kill\nEach reaction is 1-5 "
            "words, a gut reaction in your voice, with one delivery tag in brackets at the start. "
            "No two may share an opening word. Output exactly 3 lines, one reaction per line, "
            "nothing else.");
}

TEST_F(StingerRenderTest, RendersWritesAndLoadsTheSetThenOnlyLoadsIt) {
  // Answers the "ace" request, in two chunks that split "Wow". List marks are stripped, the blank
  // line and [SKIP] are dropped, and "[sighs] Again" is a third reaction where two were asked for,
  // so it goes too.
  writer->reply({"1. [laughs] No way\n2) [gasps] Wo", "w\n\n- [SKIP]\n3. [sighs] Again"});
  // One line where two were asked for is accepted: 2 clips for "ace" and 1 for "kill" make the 3
  // expected below.
  writer->reply({"[whoa] Got him"});
  render();

  const auto requests = writer->requests();
  ASSERT_EQ(requests.size(), 2u);
  // "ace" comes first because requests follow event id order, not the order in the preset file.
  EXPECT_EQ(requests[0].user, stinger_user_prompt(2, "the whole team"));
  EXPECT_EQ(requests[1].user, stinger_user_prompt(2, "a kill"));
  EXPECT_EQ(requests[0].max_tokens, 200u);
  EXPECT_EQ(requests[0].temperature, 1.0f);
  EXPECT_THAT(requests[0].system, HasSubstr("Maximum 8 words"));
  using Pair = std::pair<std::string, std::string>;
  EXPECT_THAT(speaker->rendered,
              ElementsAre(Pair{"voice-a", "[laughs] No way"}, Pair{"voice-a", "[gasps] Wow"},
                          Pair{"voice-a", "[whoa] Got him"}));

  auto manifest = read_set_manifest(stingers.path(), key);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->clips, 3u);
  EXPECT_EQ(manifest->model, "cartesia");
  EXPECT_THAT(manifest->events, ElementsAre("ace", "kill"));
  const auto dir = stinger_set_dir(stingers.path(), key);
  // Clip numbers start again at 01 for each event, so "ace" holds 01 and 02 and "kill" just 01.
  // Each WAV has its caption beside it in a .txt of the same number.
  EXPECT_TRUE(std::filesystem::exists(dir / "ace" / "02.wav"));
  EXPECT_TRUE(std::filesystem::exists(dir / "kill" / "01.txt"));

  const std::string text = set_key_text(key);
  EXPECT_TRUE(has_stinger_set(*session->stingers.library, text));
  auto picked = pick_stinger(*session->stingers.library, text, "ace");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->caption, "[laughs] No way");
  EXPECT_TRUE(rendering_set_keys(*session).empty());
  // The first entry tells what was asked for, 2 for each of 2 events; the second tells what came
  // out, 3 rather than 4.
  EXPECT_THAT(messages(),
              ElementsAre("Rendering 2 stingers \u00d7 2 events for Alpha in this voice\u2026",
                          "Rendered 3 stingers (2 events) for this voice"));
  EXPECT_EQ(recent_entries(*session, 2)[0].persona_id, "alpha");

  // A set on disk is loaded again, not rendered again.
  remove_stinger_set(*session->stingers.library, text);
  clear_entries_seen();
  render();
  EXPECT_EQ(writer->requests().size(), 2u);
  EXPECT_TRUE(has_stinger_set(*session->stingers.library, text));
  EXPECT_TRUE(messages().empty());
}

TEST_F(StingerRenderTest, FailuresAreReportedAndLeaveNoSet) {
  // This one reply serves both events, which gives 2 × 2 stingers numbered 0 to 3; fail_at = 3
  // therefore hits the last one, after three good renders.
  writer->reply({"[a] One\n[b] Two"});
  const std::string down = ProviderError::status_error(500, "down").text();
  const std::string mismatch = "active speaker is cartesia, set wants elevenlabs";
  const std::string no_writer = "no writer configured (add an API key in Settings)";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    SetKey key;
    std::string error;
    std::vector<std::string> entries;
  };
  // A mismatched speaker or a missing writer is found before the "Rendering" entry, so those cases
  // log the failure alone. The refusal of a second render logs nothing here and reaches the caller
  // as an error.
  const std::vector<Case> cases{
      {"speaker error at the last stinger",
       [&] { speaker->fail_at = 3; },
       key,
       down,
       {"Rendering 2 stingers \u00d7 2 events for Alpha in this voice\u2026",
        "Stinger render failed: " + down}},
      {"speaker changed after the key was taken",
       [] {},
       SetKey{"elevenlabs", "el-a", "alpha", "duel"},
       mismatch,
       {"Stinger render failed: " + mismatch}},
      {"the same set already rendering",
       [&] { session->stingers.renders.with([&](auto& keys) { keys.insert(set_key_text(key)); }); },
       key,
       "that set is already rendering",
       {}},
      {"no writer",
       [&] { set_writer(*session, nullptr); },
       key,
       no_writer,
       {"Stinger render failed: " + no_writer}},
  };
  for (const Case& c : cases) {
    // Each case starts from a working setup, since the one before may have left a failing speaker,
    // a held key or no writer. The entries are cleared after arrange(), so that what it logs does
    // not count.
    SCOPED_TRACE(c.name);
    speaker->fail_at.reset();
    speaker->rendered.clear();
    set_writer(*session, writer);
    session->stingers.renders.with([](auto& keys) { keys.clear(); });
    c.arrange();
    clear_entries_seen();
    auto done = runtime.run(render_stinger_set(session, stingers.path(), c.key, false));
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().text(), c.error);
    EXPECT_EQ(messages(), c.entries);
    EXPECT_FALSE(std::filesystem::exists(stinger_set_dir(stingers.path(), c.key)));
    EXPECT_FALSE(has_stinger_set(*session->stingers.library, set_key_text(c.key)));
    // A refused render leaves the place of the one that holds it.
    EXPECT_EQ(rendering_set_keys(*session).size(), c.error == "that set is already rendering");
  }

  // The background task closes every failure with one more entry.
  session->stingers.renders.with([](auto& keys) { keys.clear(); });
  set_writer(*session, writer);
  // Restarts the numbering, so that fail_at = 0 hits the first clip of the next render.
  speaker->rendered.clear();
  speaker->fail_at = 0;
  clear_entries_seen();
  render();
  set_stinger_root(*session, std::nullopt);
  render();
  set_stinger_root(*session, stingers.path());
  set_speaker(*session, nullptr);
  render();
  std::vector<std::string> errors;
  for (const auto& e : recent_entries(*session, 1000))
    if (e.kind == ActivityKind::error) errors.push_back(e.message);
  // Three renders give four errors: the first fails inside the set's render, which logs its own
  // entry before the closing one, while the other two stop earlier and log the closing one alone.
  // Only the tail is compared because the cases above logged errors too.
  EXPECT_THAT(std::vector<std::string>(errors.end() - 4, errors.end()),
              ElementsAre("Stinger render failed: " + down, "Stinger render: " + down,
                          "Stinger render: no stinger library configured",
                          "Stinger render: no speaker configured (add an API key in Settings)"));
}

// A reply that is not audio fails the render with the speaker's name and what came back,
// and the set already on disk stays as it was, on disk and in the library.
TEST_F(StingerRenderTest, AReplyThatIsNotAudioFailsTheRenderAndKeepsTheOldSet) {
  writer->reply({"[a] One\n[b] Two"});
  writer->reply({"[c] Three"});
  render();
  const auto before = read_set_manifest(stingers.path(), key);
  ASSERT_TRUE(before);
  ASSERT_EQ(before->clips, 3u);
  const std::string text = set_key_text(key);
  const std::string json = R"({"status":"accepted","request":"r-1","credits":12})";
  const auto bytes = [](std::string_view b) {
    return std::vector<std::uint8_t>(b.begin(), b.end());
  };
  struct Case {
    const char* name;
    std::vector<std::uint8_t> reply;
    int from;
    std::vector<std::string> in_error;
  };
  // The first case lets clip 0 succeed and spoils clip 1, so a half-good set is covered as well.
  // Only parts of the message are compared, since the decoder's own words stand in between. The 44
  // bytes are a WAV header with no samples after it.
  const std::vector<Case> cases{
      {"a JSON document at the second clip",
       bytes(json),
       1,
       {"protocol error: cartesia sent something that is not audio (" +
            std::to_string(json.size()) + " bytes, ",
        "): " + json}},
      {"a WAV file without sound", write_wav({}, 24000, 1), 0, {"(44 bytes, no sound in it)"}},
      {"bytes that are no audio",
       std::vector<std::uint8_t>(300, 0x01),
       0,
       {"cartesia sent something that is not audio (300 bytes, decode error: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A forced render asks the writer again for both events, so each case needs its own pair of
    // replies.
    writer->reply({"[a] One\n[b] Two"});
    writer->reply({"[c] Three"});
    speaker->rendered.clear();
    speaker->reply = c.reply;
    speaker->reply_from = c.from;
    clear_entries_seen();
    // `force` is needed: without it the set already on disk would just be loaded and the bad reply
    // would not be met.
    auto done = runtime.run(render_stinger_set(session, stingers.path(), key, true));
    ASSERT_FALSE(done);
    for (const std::string& part : c.in_error)
      EXPECT_THAT(done.error().text(), HasSubstr(part));
    EXPECT_THAT(messages(), ElementsAre(HasSubstr("Rendering"),
                                        "Stinger render failed: " + done.error().text()));
    // With `from` 1, renders 0 and 1 are made and the third clip is not attempted: 2 calls.
    EXPECT_EQ(speaker->rendered.size(), static_cast<std::size_t>(c.from + 1)) << "stops at once";
    const auto after = read_set_manifest(stingers.path(), key);
    ASSERT_TRUE(after);
    EXPECT_EQ(after->rendered_at, before->rendered_at);
    EXPECT_EQ(after->clips, 3u);
    EXPECT_TRUE(has_stinger_set(*session->stingers.library, text));
  }
}

// A second render of a set that is rendering (a sign-in's own and the automatic one) is
// no failure: the automatic one leaves it to the render under way, without an entry.
TEST_F(StingerRenderTest, TheAutomaticRenderLeavesARenderUnderWayAlone) {
  // The key in `renders` is all that marks a render as under way, so inserting it stands in for a
  // second task.
  session->stingers.renders.with([&](auto& keys) { keys.insert(set_key_text(key)); });
  clear_entries_seen();
  render();
  EXPECT_TRUE(messages().empty());
  EXPECT_TRUE(writer->requests().empty());
  // The key belongs to the other render, so the automatic one must leave it in place when it steps
  // back.
  EXPECT_EQ(rendering_set_keys(*session), std::vector<std::string>{set_key_text(key)});

  // Once that render is over, the automatic one renders the set.
  session->stingers.renders.with([](auto& keys) { keys.clear(); });
  writer->reply({"[a] One"});
  writer->reply({"[b] Two"});
  render();
  EXPECT_THAT(messages(), ElementsAre(HasSubstr("Rendering"), HasSubstr("Rendered 2 stingers")));
}

TEST_F(StingerRenderTest, APresetWithoutDescribedHighEventsWritesAnEmptySet) {
  // The only event left is high but has no description, so no event gets stingers.
  testing::write_file(tree.roots[1] / "presets" / "duel.json",
                      R"({"id":"duel","name":"Duel","description":"d","player_term":"p",
                          "callouts":{},"events":{"plant":{"priority":"high"}}})");
  ASSERT_TRUE(reload_content(*session));
  SessionSettings settings = settings_snapshot(*session);
  // Held to 1 when rendering, which is why the entry below says "1 stinger" in the singular.
  settings.stinger_count = 0;
  session->settings.set(settings);
  clear_entries_seen();
  render();
  EXPECT_THAT(messages(),
              ElementsAre("Rendering 1 stinger \u00d7 0 events for Alpha in this voice\u2026",
                          "Rendered 0 stingers (0 events) for this voice"));
  // Even without clips a set.json is written, so the set can be read back from disk.
  auto manifest = read_set_manifest(stingers.path(), key);
  ASSERT_TRUE(manifest);
  EXPECT_EQ(manifest->clips, 0u);
  EXPECT_TRUE(writer->requests().empty());
}

TEST_F(StingerRenderTest, TheMainLoopRendersAMissingSetAndRendersItAgainAfterADelete) {
  // The one reply serves every request of this test, four in all.
  writer->reply({"[a] One\n[b] Two"});
  const std::string text = set_key_text(key);
  session_start(session);
  ASSERT_TRUE(eventually([&] { return has_stinger_set(*session->stingers.library, text); }));
  ASSERT_TRUE(eventually([&] { return rendering_set_keys(*session).empty(); }));
  EXPECT_EQ(writer->requests().size(), 2u);

  clear_entries_seen();
  ASSERT_TRUE(delete_stinger_set_files(*session, key));
  ASSERT_FALSE(messages().empty());
  // Only the first entry is certain: the main loop runs alongside and may already have logged the
  // start of the new render.
  EXPECT_EQ(messages()[0], "Deleted stinger set " + text);
  // The reload that the delete asked for renders the set again.
  // A set shows as loaded while its load is still under way: wait for the render's end,
  // so that no job of it outlives the test's runtime.
  ASSERT_TRUE(eventually([&] { return has_stinger_set(*session->stingers.library, text); }));
  ASSERT_TRUE(eventually([&] { return rendering_set_keys(*session).empty(); }));
  // Two requests from the first render and two from the one after the delete.
  EXPECT_EQ(writer->requests().size(), 4u);
  EXPECT_TRUE(read_set_manifest(stingers.path(), key));

  // A set already loaded is neither read nor rendered again by a reload.
  session->loop.flags.reload_stingers.store(true);
  session->loop.wake.notify();
  ASSERT_TRUE(eventually([&] { return !session->loop.flags.reload_stingers.load(); }));
  EXPECT_EQ(writer->requests().size(), 4u);
}

}  // namespace
}  // namespace kestrelon
