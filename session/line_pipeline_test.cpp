// One line through the pipeline with scripted providers on a fake output device: the
// entries and their order, timings, the skip branch, stingers, failures and voices.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <future>
#include <limits>
#include <sstream>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "session/session.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_audio_backend.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::ContentTree;
using ::testing::ElementsAre;
using testing::ReplyItem;
using testing::Runtime;
using testing::ScriptedSpeaker;
using testing::ScriptedWriter;

// Each test gets a fresh fixture, so no entry, log count or scripted reply passes from one test to
// another. A test scripts `writer`, runs one or more lines with `speak`, then checks the outcome,
// the published entries and what reached `backend`.
struct LineTest : ::testing::Test {
  // Declared before the runtime: its tasks use them until it is gone.
  ManualClock clock;
  // Stands in for the audio device: it records what is played, counts the streams asked for and
  // built, and can refuse or fail one on demand.
  testing::FakeRenderBackend backend;
  Runtime runtime;
  ContentTree tree;
  std::shared_ptr<Session> session;
  std::shared_ptr<ScriptedWriter> writer = std::make_shared<ScriptedWriter>();
  std::shared_ptr<ScriptedSpeaker> speaker = std::make_shared<ScriptedSpeaker>();

  // The order matters: gamma's file has to be on disk before `session_new` is given the roots, and
  // the providers and output are ready before the entries are cleared, so a test sees none of the
  // setup's own entries.
  void SetUp() override {
    testing::write_file(tree.roots[0] / "personas" / "gamma.json",
                        R"({"id":"gamma","name":"Gamma","tagline":"t","role":"r","tone":["x"],
                            "temperature":0.2,"voice":{"cartesia":"voice-g"}})");
    SessionSettings settings = testing::arena_settings();
    SessionOptions o = testing::fake_output_options(runtime, clock, backend);
    session = *session_new(tree.roots, settings, std::move(o));
    set_writer(*session, writer);
    set_speaker(*session, speaker);
    ASSERT_TRUE(open_output(*session).has_value());
    clear_entries();
  }

  // The session's log is not emptied; its present length becomes the offset that `entries` drops.
  // This holds while the log stays below the 1000 entries asked for in both places, because the
  // offset counts from the oldest entry returned.
  void clear_entries() { skip_ = recent_entries(*session, 1000).size(); }
  std::vector<ActivityEntry> entries() const {
    auto all = recent_entries(*session, 1000);
    return {all.begin() + static_cast<std::ptrdiff_t>(skip_), all.end()};
  }
  std::vector<ActivityKind> kinds() const {
    std::vector<ActivityKind> out;
    for (const auto& e : entries())
      out.push_back(e.kind);
    return out;
  }

  // A moment already queued for 3 s on a clock that moves only when a test advances it, so timings
  // come out at exactly 3000 ms. The default id `kill` is also the event the stinger test stores
  // its clip under.
  MomentBatch::Batch batch(Priority p = Priority::normal, std::vector<std::string> ids = {"kill"}) {
    MomentBatch::Batch b;
    b.text = "The player got a kill.";
    b.event_ids = std::move(ids);
    b.priority = p;
    b.urgent = p == Priority::urgent;
    b.oldest_queued_at = clock.now() - 3s;
    return b;
  }
  // Blocks until the line's coroutine has ended, so the checks after it look at a finished line. A
  // test that must act while the line runs needs a second thread or its own `co_spawn`.
  LineOutcome speak(MomentBatch::Batch b) {
    return runtime.run(speak_line(session, std::move(b), b.urgent));
  }
  // A copy taken under the log's mutex, since the pieces are pushed from the runtime's side while
  // the test runs on its own thread.
  std::vector<std::string> pushed() const {
    std::lock_guard lock(speaker->log->mutex);
    return speaker->log->pushed;
  }

 private:
  std::size_t skip_ = 0;
};

// A provider change while the line opens its output: the voice is still chosen for the
// speaker that speaks the line, never for the newcomer.
TEST_F(LineTest, TheVoiceIsChosenForTheSpeakerThatSpeaksTheLine) {
  auto newcomer = std::make_shared<ScriptedSpeaker>("elevenlabs");
  SessionOptions o = testing::fake_output_options(runtime, clock, backend);
  // The hook is handed over before the session exists, so it reaches the session through `live`,
  // filled in afterwards. A weak pointer keeps the session from owning itself through its own
  // options.
  std::weak_ptr<Session> live;
  // The swap happens inside the open call, at the one moment between the line's start and its
  // first sound that a test can reach.
  o.open_output_stream = [this, &live, newcomer](std::string_view device, float seconds) {
    if (auto s = live.lock()) set_speaker(*s, newcomer);
    return kestrelon::open_output_stream(backend, device, seconds);
  };
  // Unlike the fixture's session this one is not opened beforehand, so the line itself has to open
  // the output, and that runs the hook.
  auto changing = *session_new(tree.roots, testing::arena_settings(), std::move(o));
  live = changing;
  set_writer(*changing, writer);
  set_speaker(*changing, speaker);
  writer->reply({std::string("Hello there.")});
  LineOutcome outcome = runtime.run(speak_line(changing, batch(), false));
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(outcome))
      << (std::holds_alternative<SessionError>(outcome) ? std::get<SessionError>(outcome).text()
                                                        : std::string("skipped"));
  // `persona:alpha` is what a hosted speaker gets for alpha without an override. An `elevenlabs`
  // speaker would have been given a voice of its own kind, so this value shows whose name the
  // lookup used.
  EXPECT_EQ(speaker->log->voices, std::vector<std::string>{"persona:alpha"});
  EXPECT_TRUE(newcomer->log->voices.empty());
}

TEST_F(LineTest, ASpokenLinePublishesEveryStepWithItsTimings) {
  writer->reply(
      {std::string("Nice shot, "), std::string("friend. [laughs] "), std::string("Again!")});
  LineOutcome outcome = speak(batch());
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(outcome));
  // The outcome keeps the delivery tag because the speaker acts on it, while the caption checked
  // below is the same text without `[laughs]` and with the spaces around it closed up.
  EXPECT_EQ(std::get<LineSpoken>(outcome).text, "Nice shot, friend. [laughs] Again!");
  EXPECT_GT(std::get<LineSpoken>(outcome).audio_seconds, 0.0);

  EXPECT_THAT(kinds(), ElementsAre(ActivityKind::writing, ActivityKind::line,
                                   ActivityKind::speaking, ActivityKind::spoke));
  const auto e = entries();
  for (const auto& entry : e) {
    EXPECT_EQ(entry.persona_id, "alpha");
    // Those fields belong to paid lines and other kinds of entry, so an ordinary moment must leave
    // all four unset.
    EXPECT_FALSE(entry.requested_by || entry.request_id || entry.event || entry.path);
  }
  EXPECT_EQ(e[0].message, "The player got a kill.");
  EXPECT_EQ(e[1].caption, "Nice shot, friend. Again!");
  // The queue wait counts in every timing.
  EXPECT_EQ(e[1].timing->ttft_ms, 3000u);
  // When the text is complete no audio has been reported yet, so the time to first audio appears
  // only from the `speaking` entry on.
  EXPECT_FALSE(e[1].timing->ttfa_ms.has_value());
  EXPECT_EQ(e[2].message, "Playing");
  EXPECT_EQ(e[2].timing->ttfa_ms, 3000u);
  EXPECT_EQ(e[3].timing->total_ms, 3000u);

  const auto requests = writer->requests();
  ASSERT_EQ(requests.size(), 1u);
  // 96 and 0.9 are the constants of `line_write_request`; the second applies to a persona whose
  // sheet sets no temperature.
  EXPECT_EQ(requests[0].max_tokens, 96u);
  EXPECT_FLOAT_EQ(requests[0].temperature, 0.9f);
  EXPECT_TRUE(requests[0].user.starts_with("Current moment: "));
  EXPECT_EQ(speaker->log->voices, std::vector<std::string>{"persona:alpha"});
  // The chunker trims its pieces, so the words are what must arrive whole and in order.
  std::vector<std::string> words;
  for (const auto& p : pushed()) {
    std::istringstream in(p);
    // Extraction splits on any run of whitespace, so the check holds wherever the chunker cut the
    // text, as long as no cut falls inside a word.
    for (std::string w; in >> w;)
      words.push_back(w);
  }
  EXPECT_THAT(words, ElementsAre("Nice", "shot,", "friend.", "[laughs]", "Again!"));
  EXPECT_EQ(speaker->log->finished, 1);

  const SessionStatus st = status_snapshot(*session);
  EXPECT_EQ(st.lines_spoken, 1u);
  EXPECT_EQ(st.last_ttfa_ms, 3000u);
  ASSERT_EQ(st.clips.available.size(), 1u);
  // A clip is offered under the id of its `spoke` entry, which lets a reader of the entries find
  // the audio that belongs to one.
  EXPECT_EQ(st.clips.available[0], e[3].id);
  session->clips.candidates.with([](const std::deque<ClipCandidate>& c) {
    EXPECT_EQ(c.front().persona_name, "Alpha");
    // The clip keeps the speaker's own rate; only the sound sent to the device is brought to the
    // device's 48000 Hz.
    EXPECT_EQ(c.front().sample_rate, 24000u);
  });
  EXPECT_FALSE(backend.sound().empty());
}

TEST_F(LineTest, SkipMarkersEndTheLineWithoutSpeakingIt) {
  struct Case {
    std::string name;
    std::vector<ReplyItem> reply;
    bool words_pushed;
  };
  // The second case joins to `Well [SKIP] no`: the marker must be found across pieces, and the
  // short `Well` must not have reached the speaker before it. In the third, the first sentence is
  // long enough to be sent at once, so the skip has to take back speech already under way.
  const std::vector<Case> cases = {
      {"first piece", {std::string("[SKIP]")}, false},
      {"split marker", {std::string("Well [SK"), std::string("IP] no")}, false},
      {"after words",
       {std::string("That was a truly remarkable piece of play, honestly. "),
        std::string("[SKIP]")},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_entries();
    // The speaker serves all three cases, so its log is reset by hand; otherwise the third case's
    // words or an earlier cancel would be counted again.
    speaker->log->pushed.clear();
    speaker->log->cancelled = 0;
    writer->reply(c.reply);
    LineOutcome outcome = speak(batch());
    EXPECT_TRUE(std::holds_alternative<LineSkipped>(outcome));
    EXPECT_THAT(kinds(), ElementsAre(ActivityKind::writing, ActivityKind::skipped));
    EXPECT_EQ(entries().back().message, "Persona passed on this moment");
    EXPECT_EQ(!pushed().empty(), c.words_pushed);
    // One cancel is expected even where no word was pushed, so the speaker's side is already open
    // when the marker arrives and has to be closed on this path too.
    EXPECT_EQ(speaker->log->cancelled, 1);
    EXPECT_EQ(status_snapshot(*session).lines_spoken, 0u);
  }
  std::this_thread::sleep_for(50ms);  // the flush reaches the device at its next period
  // Only the last case put speech in the ring; an empty queue shows that the skip also dropped
  // audio that was waiting to be played.
  EXPECT_EQ(output_status(*session->output.stream.get()).queued_frames, 0u);
}

TEST_F(LineTest, FailuresAfterSpeechBeganStopTheLinesAudioWorkers) {
  struct Case {
    std::string name;
    std::vector<ReplyItem> reply;
    std::optional<int> fail_push_at;
  };
  // The two cases break opposite ends: in the first the writer's stream fails after a sentence has
  // gone to the speaker, in the second the speaker refuses its very first piece, index 0.
  const std::vector<Case> cases = {
      {"text stream error",
       {std::string("That was a truly remarkable piece of play, honestly. "),
        ProviderError::http("connection reset")},
       std::nullopt},
      {"push failure", {std::string("Short.")}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    speaker->log->cancelled = 0;
    speaker->fail_push_at = c.fail_push_at;
    writer->reply(c.reply);
    clear_entries();
    LineOutcome outcome = speak(batch());
    ASSERT_TRUE(std::holds_alternative<SessionError>(outcome));
    EXPECT_TRUE(std::holds_alternative<ProviderError>(std::get<SessionError>(outcome).value));
    // The failure travels in the outcome alone. No `line` or `error` entry is published here, so
    // telling the user is left to the caller, unlike a lost output, which is already reported.
    EXPECT_THAT(kinds(), ElementsAre(ActivityKind::writing));
    EXPECT_EQ(speaker->log->cancelled, 1);
  }
  // The setting stays on the shared speaker until it is reset, and the follow-up line would fail
  // on its first push too.
  speaker->fail_push_at.reset();
  // The next line is whole: nothing of the failed one is left feeding the ring.
  writer->reply({std::string("Fine.")});
  EXPECT_TRUE(std::holds_alternative<LineSpoken>(speak(batch())));
}

TEST_F(LineTest, LinesThatCannotStartFailBeforeAnyEntry) {
  // Only a speaker of this name needs a bound cartesia voice; the fixture's hosted speaker would
  // find one for beta from the persona's id.
  set_speaker(*session, std::make_shared<ScriptedSpeaker>("cartesia"));
  SessionSettings s = settings_snapshot(*session);
  s.persona_id = "beta";  // beta has no cartesia voice
  ASSERT_TRUE(update_settings(*session, s).has_value());
  clear_entries();
  auto outcome = speak(batch());
  ASSERT_TRUE(std::holds_alternative<SessionError>(outcome));
  EXPECT_EQ(std::get<SessionError>(outcome).text(),
            "persona 'beta' has no voice bound for the active speaker");

  // Beta and the cartesia speaker are still in place, so the text also fixes the order of the
  // checks: a missing writer is told before a missing voice.
  set_writer(*session, nullptr);
  outcome = speak(batch());
  EXPECT_EQ(std::get<SessionError>(outcome).text(),
            "no writer configured (add an API key in Settings)");
  set_writer(*session, writer);
  set_speaker(*session, nullptr);
  outcome = speak(batch());
  EXPECT_EQ(std::get<SessionError>(outcome).text(),
            "no speaker configured (add an API key in Settings)");
  clear_entries();
  set_speaker(*session, speaker);
  // Here everything needed is present and the writer itself refuses, so the line has got as far as
  // its `writing` entry before it fails.
  writer->fail_next_write(ProviderError::status_error(500, "boom"));
  outcome = speak(batch());
  EXPECT_EQ(std::get<SessionError>(outcome).text(), "provider returned 500: boom");
  EXPECT_EQ(entries().back().kind, ActivityKind::writing);
}

TEST_F(LineTest, APaidLineCarriesItsRequestEverywhere) {
  writer->reply({std::string("For you.")});
  auto b = batch();
  b.request = ViewerRequest{"req-7", "Viewer Seven"};
  // The override wins over the session's active persona for this line only. Gamma is the persona
  // written in `SetUp`, and its temperature of 0.2 is what tells it apart from the default 0.9
  // below.
  b.persona_override = "gamma";
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(b)));
  const auto requests = writer->requests();
  // The instruction comes last in the prompt, after the moment itself, and takes the place of the
  // freedom to answer with a skip marker.
  EXPECT_TRUE(requests.back().user.ends_with(
      "Generate the line: (A viewer paid for this line. Always respond in character \u2014 never "
      "skip.)"));
  EXPECT_FLOAT_EQ(requests.back().temperature, 0.2f);
  // Every entry of the line is checked, not just the last, because a reader may pick up any one of
  // them and must be able to tie it to the request.
  for (const auto& e : entries()) {
    EXPECT_EQ(e.requested_by, "Viewer Seven");
    EXPECT_EQ(e.request_id, "req-7");
    EXPECT_EQ(e.persona_id, "gamma");
  }
}

TEST_F(LineTest, ASpeakerWithoutAudioGivesNoFirstAudioAndNoClip) {
  // The last argument is the number of samples the speaker returns for a piece; with 0 the line
  // runs its whole course without a sound.
  set_speaker(*session, std::make_shared<ScriptedSpeaker>("hosted", 24000, 0));
  writer->reply({std::string("Silent.")});
  auto outcome = speak(batch());
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(outcome));
  EXPECT_EQ(std::get<LineSpoken>(outcome).audio_seconds, 0.0);
  // Index 2 is the `speaking` entry, which is still published for a silent line, only without a
  // time to first audio.
  EXPECT_FALSE(entries()[2].timing->ttfa_ms.has_value());
  const SessionStatus st = status_snapshot(*session);
  EXPECT_FALSE(st.last_ttfa_ms.has_value());
  EXPECT_TRUE(st.clips.available.empty());
}

// The sound server went away while the line played (its stream failed): the line is not
// spoken, the loss is told once, and the next line plays on a fresh stream.
TEST_F(LineTest, AnOutputLostMidLineFailsTheLineAndTheNextOneReopensIt) {
  // 48000 samples at 24000 Hz make two seconds of sound, long enough for the device to fail while
  // the line is still playing.
  set_speaker(*session, std::make_shared<ScriptedSpeaker>("hosted", 24000, 24000 * 2));
  clear_entries();
  writer->reply({std::string("Lost.")});
  const int streams = backend.built;
  // `speak` blocks this thread until the line ends, so the failure has to come from another one.
  // It waits for real sound first, since a failure before that would be met at the line's start
  // and not in its middle.
  std::thread server_gone([&] {
    EXPECT_TRUE(testing::eventually([&] { return !backend.sound().empty(); }));
    backend.fail_latest("Connection terminated");
  });
  LineOutcome outcome = speak(batch());
  server_gone.join();
  ASSERT_TRUE(std::holds_alternative<SessionError>(outcome));
  // Marks a loss that already has its `error` entry, so a caller that shows errors does not tell
  // the same one twice.
  EXPECT_TRUE(std::get<SessionError>(outcome).already_reported());
  // The device may go before or after all the line's audio was in the ring (`speaking`):
  // either way the line ends with the loss.
  EXPECT_THAT(kinds(), ::testing::AnyOf(ElementsAre(ActivityKind::writing, ActivityKind::line,
                                                    ActivityKind::error),
                                        ElementsAre(ActivityKind::writing, ActivityKind::line,
                                                    ActivityKind::speaking, ActivityKind::error)));
  EXPECT_EQ(entries().back().message, "Audio: output lost: Connection terminated");
  SessionStatus st = status_snapshot(*session);
  EXPECT_EQ(st.lines_spoken, 0u);
  EXPECT_TRUE(st.clips.available.empty());
  EXPECT_FALSE(st.audio.has_value());  // no stream: nothing plays
  EXPECT_FALSE(session->output.stream.get());

  backend.clear();
  clear_entries();
  writer->reply({std::string("Back.")});
  // No test code reopens the output: the next line does it on its own way in, which is why the
  // `status` entry comes before `writing`.
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch())));
  EXPECT_EQ(backend.built, streams + 1);
  EXPECT_FALSE(backend.sound().empty());
  EXPECT_THAT(kinds(), ElementsAre(ActivityKind::status, ActivityKind::writing, ActivityKind::line,
                                   ActivityKind::speaking, ActivityKind::spoke));
  EXPECT_EQ(entries().front().message, "Output back: Fake Speaker @ 48000 Hz");
  st = status_snapshot(*session);
  EXPECT_EQ(st.lines_spoken, 1u);
  EXPECT_EQ(st.clips.available.size(), 1u);
}

// While the sound server stays away, lines fail without a word each and reopening is
// tried at once, then after 1 s, then after 2 s more.
TEST_F(LineTest, ALostOutputIsReopenedWithABackOff) {
  // Refusal is switched on before the stream fails, so there is no gap in which a reopening could
  // succeed.
  backend.refuse = true;
  backend.fail_latest("Connection terminated");
  struct Step {
    std::chrono::seconds advance;
    bool server_up;
    int tries;
  };
  // Counting from the first failed try: the second step waits 0 s and is held back, the third has
  // waited the full 1 s and tries again. The wait is then 2 s, so the fourth step, at 1 s, is held
  // back and the fifth, at 2 s, tries and succeeds.
  const std::vector<Step> steps = {
      {0s, false, 1}, {0s, false, 1}, {1s, false, 2}, {1s, false, 2}, {1s, true, 3},
  };
  // Opening the output in `SetUp` already counted as a try, so the steps are measured against this
  // figure.
  const int tries_before = backend.tries;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    clock.advance(steps[i].advance);
    backend.refuse = !steps[i].server_up;
    writer->reply({std::string("Anyone there?")});
    LineOutcome outcome = speak(batch());
    EXPECT_EQ(backend.tries - tries_before, steps[i].tries);
    if (steps[i].server_up) {
      EXPECT_TRUE(std::holds_alternative<LineSpoken>(outcome));
    } else {
      ASSERT_TRUE(std::holds_alternative<SessionError>(outcome));
      EXPECT_TRUE(std::get<SessionError>(outcome).already_reported());
      EXPECT_TRUE(writer->requests().empty());  // nothing is written for a line not heard
    }
  }
  // Four lines fail in the loop but one loss and one return are expected, so the entries are
  // filtered down to the kinds that speak of the output.
  std::vector<std::string> told;
  for (const auto& e : entries())
    if (e.kind == ActivityKind::error || e.kind == ActivityKind::status) told.push_back(e.message);
  EXPECT_THAT(told, ElementsAre("Audio: output lost: Connection terminated",
                                "Output back: Fake Speaker @ 48000 Hz"));
}

// A line that still held the stream of the device before a change: that stream's failure
// is the line's alone. The session's own output stays well, and its real loss later is
// told.
TEST_F(LineTest, AStaleStreamsFailureLeavesTheOutputWell) {
  // Holding a reference keeps the replaced stream alive after `open_output`, just as a line still
  // playing on it would.
  std::shared_ptr<OutputStream> old = session->output.stream.get();
  backend.fail_latest("Device unplugged");
  ASSERT_TRUE(open_output(*session).has_value());
  clear_entries();
  // The stream passed in is compared with the session's present one: an older one gives a plain
  // error, with no entry, no `lost` mark and no change to the output in use.
  const SessionError stale = drop_failed_output(*session, old);
  EXPECT_FALSE(stale.already_reported());
  EXPECT_TRUE(entries().empty());
  EXPECT_FALSE(session->output.health.with([](const DeviceHealth& h) { return h.lost; }));
  EXPECT_NE(session->output.stream.get(), nullptr);

  backend.fail_latest("Connection terminated");
  writer->reply({std::string("Still there?")});
  // This time the failure is found before the line has begun to play, so the same line reports the
  // loss, reopens the output and is spoken. Compare a loss in mid-line, which costs the line.
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch())));
  std::vector<std::string> told;
  for (const auto& e : entries())
    if (e.kind == ActivityKind::error || e.kind == ActivityKind::status) told.push_back(e.message);
  EXPECT_THAT(told, ElementsAre("Audio: output lost: Connection terminated",
                                "Output back: Fake Speaker @ 48000 Hz"));
}

// The speaker's stream broke off (a stall past its limit, a dropped socket, garbage): the
// line is not spoken and keeps no clip.
TEST_F(LineTest, AVoiceThatStopsMidLineFailsTheLine) {
  const ProviderError cut = ProviderError::websocket("receive: no frame from the peer in time");
  // Only the audio side breaks: the text arrives whole, which is why a `line` entry is published
  // below while `speaking` and `spoke` are not.
  speaker->audio_failure = cut;
  writer->reply({std::string("Cut off.")});
  LineOutcome outcome = speak(batch());
  ASSERT_TRUE(std::holds_alternative<SessionError>(outcome));
  EXPECT_EQ(std::get<SessionError>(outcome).text(),
            "Speaker hosted: the voice stopped mid-line: " + cut.text());
  EXPECT_THAT(kinds(), ElementsAre(ActivityKind::writing, ActivityKind::line));
  const SessionStatus st = status_snapshot(*session);
  EXPECT_EQ(st.lines_spoken, 0u);
  EXPECT_TRUE(st.clips.available.empty());
}

// Out-of-range samples from a speech service are held to full scale before the ring and
// the clip see them.
TEST_F(LineTest, SpeechSamplesAreHeldWithinFullScale) {
  constexpr float kInf = std::numeric_limits<float>::infinity();
  // 48000 Hz is the device's own rate, so no resampling blends neighbouring samples and each one
  // can be checked by its exact value.
  auto loud = std::make_shared<ScriptedSpeaker>("hosted", 48000, 0);
  loud->piece_samples = {
      std::numeric_limits<float>::quiet_NaN(), kInf, -kInf, 1e30f, -1e30f, 4.0f, -4.0f, 0.5f};
  set_speaker(*session, loud);
  writer->reply({std::string("Loud.")});
  backend.clear();
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch())));
  const float gain = volume_gain(settings_snapshot(*session).volume);
  float loudest = 0;
  for (float x : backend.played()) {
    // This has to come first: `std::max` keeps `loudest` when compared with NaN, so a NaN would
    // otherwise slip past the check on loudness.
    ASSERT_TRUE(std::isfinite(x));
    loudest = std::max(loudest, std::abs(x));
  }
  EXPECT_FLOAT_EQ(loudest, gain);
  const std::vector<float> kept = session->clips.candidates.with(
      [](const std::deque<ClipCandidate>& c) { return c.back().samples; });
  // NaN and both infinities become silence, while finite values are cut to the nearest end: 1e30
  // and 4.0 give 1.0, and 0.5 passes unchanged. The volume is applied on the way to the device
  // only, so the clip holds 1.0 where the device got `gain`.
  EXPECT_THAT(kept, ElementsAre(0.0f, 0.0f, 0.0f, 1.0f, -1.0f, 1.0f, -1.0f, 0.5f));
}

// While the ring has room, the speaker's audio goes into it from the runtime: a line is
// heard even while every blocking thread is busy with something else.
TEST_F(LineTest, SpeechReachesTheRingWhileTheBlockingPoolIsBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> holding{0};
  // Four tasks are meant to fill the blocking pool; with more threads than that one would stay
  // free and the test would prove nothing. Each task holds its own copy of the shared future, so
  // one `set_value` frees them all.
  for (int i = 0; i < 4; ++i)
    boost::asio::post(session->runtime.blocking->executor(), [&holding, released] {
      ++holding;
      released.wait();
    });
  // The line may start only once all four are running, or it could borrow a thread that is not yet
  // taken.
  ASSERT_TRUE(testing::eventually([&] { return holding.load() == 4; }));
  writer->reply({std::string("Heard at once.")});
  backend.clear();
  // Started without waiting, because the test has to listen and then release the pool while the
  // line is still running.
  auto line = boost::asio::co_spawn(runtime.io, speak_line(session, batch(), false),
                                    boost::asio::use_future);
  const bool heard = testing::eventually([&] { return !backend.sound().empty(); }, 2s);
  // The result is kept and the pool released before it is checked, so the line can finish and the
  // threads come free whether or not anything was heard.
  release.set_value();
  EXPECT_TRUE(heard);
  ASSERT_EQ(line.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(std::holds_alternative<LineSpoken>(line.get()));
}

// A line longer than the ring holds: the rest waits for room on the blocking pool and
// the device plays every sample once, in order; the clip keeps the same.
TEST_F(LineTest, ALineLongerThanTheRingPlaysWholeAndInOrder) {
  SessionOptions o = testing::fake_output_options(runtime, clock, backend);
  // The length asked for is ignored in favour of 0.02 s, which at 48000 Hz is 960 frames, less
  // than a third of one piece's 3000 samples.
  o.open_output_stream = [this](std::string_view device, float) {
    return kestrelon::open_output_stream(backend, device, 0.02f);  // 960 frames
  };
  auto small = *session_new(tree.roots, testing::arena_settings(), std::move(o));
  auto ramp = std::make_shared<ScriptedSpeaker>("hosted", 48000, 0);
  // The ramp runs from 0.0003 to 0.9: each sample is different and none is zero, so a lost,
  // doubled or swapped one shows, and none reaches full scale, where it would be cut.
  for (int i = 1; i <= 3000; ++i)
    ramp->piece_samples.push_back(0.0003f * static_cast<float>(i));
  set_writer(*small, writer);
  set_speaker(*small, ramp);
  ASSERT_TRUE(open_output(*small).has_value());
  writer->reply({std::string("First part, and then some. "), std::string("Second part. "),
                 std::string("Third.")});
  backend.clear();
  LineOutcome outcome = runtime.run(speak_line(small, batch(), false));
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(outcome));
  std::vector<float> spoken;
  {
    std::lock_guard lock(ramp->log->mutex);
    ASSERT_GE(ramp->log->pushed.size(), 2u);
    // The speaker answers each pushed piece with one whole ramp, so the expected sound is the ramp
    // repeated once per piece. At least two are required so that the joint between pieces is
    // covered as well.
    for (std::size_t i = 0; i < ramp->log->pushed.size(); ++i)
      spoken.insert(spoken.end(), ramp->piece_samples.begin(), ramp->piece_samples.end());
  }
  const float gain = volume_gain(settings_snapshot(*small).volume);
  std::vector<float> heard = backend.sound();
  for (float& x : heard)
    x /= gain;
  // Equal lengths rule out lost and repeated samples before the values are compared. Those need a
  // small tolerance because they were multiplied by the gain and divided again; the clip below
  // never was, so it must match exactly.
  ASSERT_EQ(heard.size(), spoken.size());
  for (std::size_t i = 0; i < spoken.size(); ++i)
    ASSERT_NEAR(heard[i], spoken[i], 1e-6) << i;
  EXPECT_EQ(small->clips.candidates.with(
                [](const std::deque<ClipCandidate>& c) { return c.back().samples; }),
            spoken);
}

TEST_F(LineTest, HighMomentsPlayAStingerFirst) {
  AudioClip clip;
  clip.samples.assign(4800, 0.5f);
  clip.sample_rate = 48000;
  clip.channels = 1;
  // Stored under persona and event id together; a line finds it only if it is spoken by alpha and
  // its batch names `kill`.
  insert_stinger(*session->stingers.library, "alpha", "kill", clip, "Oh! [gasps]");
  writer->reply({std::string("Got him.")});
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch(Priority::normal))));
  EXPECT_EQ(kinds().front(), ActivityKind::writing);  // normal: no stinger
  clear_entries();
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch(Priority::high, {}))));
  EXPECT_EQ(kinds().front(), ActivityKind::writing);  // no event id: no stinger
  clear_entries();
  // With both the high priority and the id present, the stinger's entry comes before `writing`: it
  // is started before the writer is asked and fills the wait for the line.
  ASSERT_TRUE(std::holds_alternative<LineSpoken>(speak(batch(Priority::high))));
  EXPECT_THAT(kinds(), ElementsAre(ActivityKind::stinger, ActivityKind::writing, ActivityKind::line,
                                   ActivityKind::speaking, ActivityKind::spoke));
  EXPECT_EQ(entries()[0].message, "Oh! [gasps]");
  EXPECT_EQ(entries()[0].caption, "Oh!");
}

TEST(VoiceForPersona, FollowsTheSpeakersChoices) {
  Persona p;
  p.id = "alpha";
  p.voice.cartesia = "own-c";
  p.voice.elevenlabs = "own-e";
  SessionSettings s;
  struct Case {
    std::string speaker;
    std::optional<VoiceBinding> over;
    std::optional<std::string> want;
  };
  // A hosted speaker ignores the persona's own voices and falls back to its id, yet takes a
  // cartesia override. For `elevenlabs` that same override does not count and `own-e` is used,
  // since each named service looks only at ids of its own kind.
  const std::vector<Case> cases = {
      {"hosted", std::nullopt, "persona:alpha"},
      {"hosted", VoiceBinding{"over-c", std::nullopt, ""}, "over-c"},
      {"elevenlabs", VoiceBinding{"over-c", std::nullopt, ""}, "own-e"},
      {"elevenlabs", VoiceBinding{std::nullopt, "over-e", ""}, "over-e"},
      {"cartesia", VoiceBinding{"", std::nullopt, ""}, ""},
      {"cartesia", std::nullopt, "own-c"},
  };
  for (const auto& c : cases) {
    // The settings are shared by all cases, so an override from the one before would otherwise
    // decide this one.
    s.voice_overrides.clear();
    if (c.over) s.voice_overrides["alpha"] = *c.over;
    EXPECT_EQ(voice_for_persona(s, p, c.speaker), c.want) << c.speaker;
  }
  // With no voice bound, the named services have nothing to fall back on, unlike a hosted speaker;
  // a line then ends with the error that no voice is bound.
  p.voice = {};
  EXPECT_FALSE(voice_for_persona(SessionSettings{}, p, "cartesia").has_value());
  EXPECT_FALSE(voice_for_persona(SessionSettings{}, p, "elevenlabs").has_value());
}

}  // namespace
}  // namespace kestrelon
