// Clip export and the clip bed as session operations: files, names, entries, the
// candidate store, concurrent exports, and keeping the bed in line with the settings.
#include "session/clips/clips.hpp"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "audio/decode.hpp"
#include "providers/viewer_queue.hpp"
#include "testing/audio_fake_device.hpp"
#include "testing/eventually.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// Records the clip follow-up reports that reach the hosted queue.
class RecordingQueue final : public ViewerQueue {
 public:
  std::string_view channel() const override { return "chan"; }
  Task<ProviderResult<QueuePage>> poll(std::uint64_t) override { co_return QueuePage{}; }
  Task<ProviderResult<void>> ack(std::string_view id, const AckReport& report) override {
    std::lock_guard lock(mutex);
    acks.emplace_back(std::string(id), report);
    co_return ProviderResult<void>{};
  }
  Task<ProviderResult<void>> set_muted(bool) override { co_return ProviderResult<void>{}; }
  std::vector<std::pair<std::string, AckReport>> sent() {
    std::lock_guard lock(mutex);
    return acks;
  }

 private:
  std::mutex mutex;
  std::vector<std::pair<std::string, AckReport>> acks;
};

struct Clips : ::testing::Test {
  // Declared first, so that it outlives the session; a test can put it in before SetUp.
  ManualClock manual;
  const Clock* clock = &system_clock();
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::TempDir out{"kestrelon-clips"};
  std::shared_ptr<Session> session;
  std::shared_ptr<RecordingQueue> queue = std::make_shared<RecordingQueue>();

  void SetUp() override {
    SessionSettings s = testing::arena_settings();
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    o.blocking = std::make_shared<BlockingPool>(2);
    o.clock = clock;
    session = *session_new(tree.roots, s, o);
    session->viewer.relays.with([&](ViewerRelays& r) { r.ack_queue = queue; });
  }
  ClipConfig config(std::optional<std::filesystem::path> ffmpeg = std::nullopt) {
    ClipConfig c;
    c.dir = out / "clips";
    c.caption_link = "example.test";
    c.ffmpeg = std::move(ffmpeg);
    c.clip_seconds = 15;
    return c;
  }
  ClipCandidate candidate(std::string id, std::uint64_t at_ms = 0) {
    ClipCandidate c;
    c.activity_id = std::move(id);
    c.text = "[laughs] that was close";
    c.caption = "that was close";
    c.persona_id = "--neo host--";
    c.persona_name = "Neo";
    c.samples.assign(96000, 0.5f);
    c.sample_rate = 48000;
    c.at_ms = at_ms;
    return c;
  }
  void store(ClipCandidate c) {
    session->clips.candidates.with([&](std::deque<ClipCandidate>& all) {
      all.push_back(std::move(c));
      while (all.size() > kClipCandidates)
        all.pop_front();
    });
  }
  SessionResult<ClipExport> export_(std::optional<std::string> id) {
    return runtime.run(export_clip_files(session, std::move(id)));
  }
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    if (!std::filesystem::exists(out / "clips")) return names;
    for (const auto& e : std::filesystem::directory_iterator(out / "clips"))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<ActivityEntry> entries() const { return recent_entries(*session, 1000); }
};

TEST_F(Clips, ConfigEntries) {
  set_clip_config(*session, std::nullopt);
  set_clip_config(*session, config());
  set_clip_config(*session, config("/usr/bin/ffmpeg"));
  const auto e = entries();
  ASSERT_EQ(e.size(), 3u);
  EXPECT_EQ(e[0].message, "Clips: off");
  EXPECT_EQ(e[1].message,
            "Clips: " + (out / "clips").string() + " (wav only \u2014 ffmpeg not found)");
  EXPECT_EQ(e[2].message, "Clips: " + (out / "clips").string() + " (mp4)");
  EXPECT_EQ(e[2].kind, ActivityKind::config);
}

TEST_F(Clips, WavAndTextWithoutFfmpeg) {
  EXPECT_EQ(export_(std::nullopt).error().text(), "clip export is not set up");
  set_clip_config(*session, config());
  EXPECT_EQ(export_(std::nullopt).error().text(), "that line is no longer available to clip");
  for (int i = 1; i <= 7; ++i)
    store(candidate("line-" + std::to_string(i), 1000ull * i));
  EXPECT_EQ(export_("line-1").error().text(), "that line is no longer available to clip");

  auto newest = export_(std::nullopt);
  ASSERT_TRUE(newest) << newest.error().text();
  EXPECT_FALSE(newest->video);
  EXPECT_DOUBLE_EQ(newest->seconds, 141600.0 / 48000.0);
  EXPECT_EQ(newest->path, out / "clips" / "19700101-000007-neo-host.wav");
  EXPECT_EQ(files(), (std::vector<std::string>{"19700101-000007-neo-host.txt",
                                               "19700101-000007-neo-host.wav"}));
  auto wav = decode_file(newest->path);
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->sample_rate, 48000u);
  ASSERT_EQ(wav->samples.size(), 141600u);
  EXPECT_EQ(wav->samples[16799], 0.0f);
  EXPECT_NEAR(wav->samples[16800], 0.5f, 1e-4);
  EXPECT_EQ(testing::read_file(out / "clips" / "19700101-000007-neo-host.txt"), "that was close");

  const ActivityEntry clip = entries().back();
  EXPECT_EQ(clip.kind, ActivityKind::clip);
  EXPECT_EQ(clip.message, "Clip saved: 19700101-000007-neo-host.wav");
  EXPECT_EQ(clip.caption, "that was close");
  EXPECT_EQ(clip.persona_id, "--neo host--");
  EXPECT_EQ(clip.path, newest->path.string());
  EXPECT_FALSE(clip.request_id);

  ASSERT_TRUE(export_("line-3"));
  EXPECT_EQ(files().size(), 4u);
}

TEST_F(Clips, ConcurrentExportsOfOneLineLeaveWholeFilesOnly) {
  set_clip_config(*session, config());
  store(candidate("line"));
  std::vector<std::future<SessionResult<ClipExport>>> running;
  for (int i = 0; i < 4; ++i)
    running.push_back(boost::asio::co_spawn(runtime.io, export_clip_files(session, "line"),
                                            boost::asio::use_future));
  for (auto& f : running) {
    ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
    EXPECT_TRUE(f.get());
  }
  EXPECT_EQ(files(), (std::vector<std::string>{"19700101-000000-neo-host.txt",
                                               "19700101-000000-neo-host.wav"}));
  auto wav = decode_file(out / "clips" / "19700101-000000-neo-host.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->samples.size(), 141600u);
}

TEST_F(Clips, FailedVideoKeepsWavAndTextAndAPaidLineIsAcknowledged) {
  const auto fails = out / "ffmpeg-fails";
  testing::write_file(fails, "#!/bin/sh\necho 'Unknown encoder' >&2\nexit 1\n");
  ::chmod(fails.c_str(), 0755);
  set_clip_config(*session, config(fails));
  ClipCandidate paid = candidate("paid");
  paid.request = ViewerRequest{"req-1", "Ann"};
  store(paid);
  auto failed = export_("paid");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "clip export: ffmpeg exited exit code: 1: Unknown encoder");
  EXPECT_EQ(files(), (std::vector<std::string>{"19700101-000000-neo-host.txt",
                                               "19700101-000000-neo-host.wav"}));
  EXPECT_TRUE(queue->sent().empty());

  // The automatic export reports its failure as an entry.
  clip_export_task(session, "paid");
  ASSERT_TRUE(testing::eventually([&] {
    for (const auto& e : entries())
      if (e.message == "Clip export: clip export: ffmpeg exited exit code: 1: Unknown encoder")
        return true;
    return false;
  }));

  const auto works = out / "ffmpeg-works";
  testing::write_file(works, "#!/bin/sh\nfor a; do last=$a; done\necho video > \"$last\"\n");
  ::chmod(works.c_str(), 0755);
  set_clip_config(*session, config(works));
  auto made = export_("paid");
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(made->video);
  EXPECT_EQ(made->path, out / "clips" / "19700101-000000-neo-host.mp4");
  // Only the video (and the earlier failure's files) remain; no helper file is left.
  EXPECT_EQ(files(), (std::vector<std::string>{"19700101-000000-neo-host.mp4",
                                               "19700101-000000-neo-host.txt",
                                               "19700101-000000-neo-host.wav"}));
  const ActivityEntry clip = entries().back();
  EXPECT_EQ(clip.requested_by, "Ann");
  EXPECT_EQ(clip.request_id, "req-1");
  // One follow-up report with the clip, sent once.
  ASSERT_TRUE(testing::eventually([&] { return !queue->sent().empty(); }));
  const auto sent = queue->sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, "req-1");
  EXPECT_TRUE(sent[0].second.ok);
  EXPECT_EQ(sent[0].second.narration_text, "[laughs] that was close");
  EXPECT_EQ(sent[0].second.audio_seconds, 0.0);
  EXPECT_EQ(sent[0].second.clip_path, made->path.string());
}

// A stop does not wait for a slow ffmpeg: the export's child group ends at once, the
// WAV and the text are kept as after a failed video, and no partial video stays.
TEST_F(Clips, StoppingTheSessionEndsARunningVideoAtOnce) {
  const auto slow = out / "ffmpeg-slow";
  const auto pid_file = out / "ffmpeg.pid";
  testing::write_file(slow,
                      "#!/bin/sh\nfor a; do last=$a; done\necho partial > \"$last\"\n"
                      "sleep 60 & echo $! > " +
                          pid_file.string() + "\nwait\n");
  ::chmod(slow.c_str(), 0755);
  set_clip_config(*session, config(slow));
  store(candidate("line"));
  clip_export_task(session, "line");
  // The stand-in has started its child once the pid is written whole.
  ASSERT_TRUE(testing::eventually(
      [&] {
        return std::filesystem::exists(pid_file) && testing::read_file(pid_file).ends_with("\n");
      },
      10s));
  const pid_t sleeper = std::stoi(testing::read_file(pid_file));

  const auto start = std::chrono::steady_clock::now();
  session_stop(session);
  EXPECT_TRUE(session->runtime.blocking->join_for(2s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_TRUE(testing::eventually([&] { return ::kill(sleeper, 0) != 0; }, 2s));
  std::vector<std::string> left = files();
  EXPECT_EQ(left, (std::vector<std::string>{"19700101-000000-neo-host.txt",
                                            "19700101-000000-neo-host.wav"}));
}

struct Bed : Clips {
  testing::FakeAudioBackend fake;
  int opens = 0;
  std::vector<MonoTime> opened_at;
  bool lock_was_free = true;
  // While set, each stream fails as soon as it opens.
  bool fail_at_open = false;
  BedOpener open = [this](std::string_view device, std::uint32_t seconds) {
    ++opens;
    opened_at.push_back(manual.now());
    // The bed's slot is not held while a device opens.
    if (session->bed.running.mutex().try_lock())
      session->bed.running.mutex().unlock();
    else
      lock_was_free = false;
    auto bed = open_bed_capture(fake, device, seconds);
    if (bed && fail_at_open) fake.last_stream()->fail("Connection terminated");
    return bed;
  };
  void SetUp() override {
    clock = &manual;
    Clips::SetUp();
    fake.add(Direction::capture, "Game Audio Capture", 48000, 2);
    fake.add(Direction::capture, "Game Audio", 48000, 2);
  }
  // A running bed's stream belongs to the fake device, which goes before the session.
  void TearDown() override { bed_setting(""); }
  void bed_setting(std::string device, std::uint8_t seconds = 15) {
    SessionSettings s = settings_snapshot(*session);
    s.clip_bed_device = std::move(device);
    s.clip_seconds = seconds;
    session->settings.set(s);
    apply_clip_bed(*session, open);
  }
  std::string last() const { return entries().empty() ? "" : entries().back().message; }
  // The main loop's part: the bed is applied whenever it needs it, at most a few times.
  void tick() {
    for (int i = 0; i < 4 && clip_bed_needs_reopen(session->bed, manual.now()); ++i)
      apply_clip_bed(*session, open);
  }
  std::vector<std::string> told() const {
    std::vector<std::string> out;
    for (const auto& e : entries())
      if (e.kind == ActivityKind::error || e.kind == ActivityKind::status) out.push_back(e.message);
    return out;
  }
};

TEST_F(Bed, FollowsTheSettingExactly) {
  bed_setting("Game Audio Capture");
  EXPECT_EQ(last(), "Clip bed: Game Audio Capture (15 s)");
  EXPECT_EQ(clips_status(*session).bed_device, "Game Audio Capture");
  const auto n = entries().size();
  bed_setting(" Game Audio Capture ");
  EXPECT_EQ(opens, 1);
  EXPECT_EQ(entries().size(), n);

  // A text that is only part of the running device's name is another request.
  bed_setting("Game Audio");
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(last(), "Clip bed: Game Audio (15 s)");
  bed_setting("Game Audio", 3);  // raised to 5: a change of seconds reopens
  EXPECT_EQ(opens, 3);
  EXPECT_EQ(last(), "Clip bed: Game Audio (5 s)");
  EXPECT_TRUE(lock_was_free);

  bed_setting("Speakers");
  EXPECT_EQ(last(), "Clip bed: " + audio_error_display(AudioError::no_such_input("Speakers")));
  EXPECT_EQ(entries().back().kind, ActivityKind::error);
  EXPECT_EQ(clips_status(*session).bed_error,
            audio_error_display(AudioError::no_such_input("Speakers")));
  EXPECT_FALSE(clips_status(*session).bed_device);

  bed_setting("Game Audio");
  EXPECT_FALSE(clips_status(*session).bed_error);
  bed_setting(" \t ");
  EXPECT_EQ(last(), "Clip bed: off");
  const auto m = entries().size();
  bed_setting("");
  EXPECT_EQ(entries().size(), m);
  EXPECT_FALSE(clips_status(*session).bed_device);
}

// The bed's sound server went away: the loss is told once, the bed is opened again at
// once and, while the device stays away, again only after 1 s and then 2 s more.
TEST_F(Bed, ALostBedIsToldOnceAndOpenedAgainWithABackOff) {
  bed_setting("Game Audio");
  EXPECT_FALSE(clip_bed_needs_reopen(session->bed, manual.now()));
  fake.last_stream()->fail("Connection terminated");
  fake.build_error = "Connection refused";
  struct Step {
    std::chrono::milliseconds advance;
    bool server_up;
    bool due;
    int opens;
  };
  const std::vector<Step> steps = {
      {0ms, false, true, 2},     {0ms, false, false, 2}, {1000ms, false, true, 3},
      {1500ms, false, false, 3}, {500ms, true, true, 4},
  };
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    manual.advance(steps[i].advance);
    if (steps[i].server_up) fake.build_error.clear();
    EXPECT_EQ(clip_bed_needs_reopen(session->bed, manual.now()), steps[i].due);
    apply_clip_bed(*session, open);
    EXPECT_EQ(opens, steps[i].opens);
    const ClipsStatus st = clips_status(*session);
    EXPECT_EQ(st.bed_device.has_value(), steps[i].server_up);
    EXPECT_EQ(st.bed_error.has_value(), !steps[i].server_up);
  }
  // It is back once it has stayed up for a while.
  EXPECT_THAT(told(), ::testing::ElementsAre("Clip bed lost: Connection terminated"));
  manual.advance(DeviceHealth::kSettle);
  EXPECT_TRUE(clip_bed_needs_reopen(session->bed, manual.now()));
  apply_clip_bed(*session, open);
  EXPECT_EQ(opens, 4);
  EXPECT_THAT(told(), ::testing::ElementsAre("Clip bed lost: Connection terminated",
                                             "Clip bed back: Game Audio"));
  EXPECT_FALSE(clip_bed_needs_reopen(session->bed, manual.now()));

  // A change of the setting while the bed is lost is a new request: its failure is told.
  fake.last_stream()->fail("Connection terminated");
  fake.build_error = "Connection refused";
  apply_clip_bed(*session, open);
  bed_setting("Game Audio Capture");
  EXPECT_EQ(last(), "Clip bed: " + audio_error_display(AudioError::stream("Connection refused")));
}

// A bed whose device opens and then fails at once is one loss: it is opened again at
// once, then after 1 s, 2 s, 4 s and 8 s, with no "back" between; once an open stays up
// it is told back after a few seconds, and a later failure is a new loss.
TEST_F(Bed, ABedThatFailsAtEachOpenIsOneLossWithAGrowingPause) {
  fail_at_open = true;
  bed_setting("Game Audio");
  const auto run_until_opens = [&](int n) {
    for (int i = 0; i < 80 && opens < n; ++i) {
      tick();
      if (opens < n) manual.advance(250ms);
    }
  };
  run_until_opens(5);
  ASSERT_EQ(opened_at.size(), 5u);
  std::vector<Duration> gaps;
  for (std::size_t i = 1; i < opened_at.size(); ++i)
    gaps.push_back(opened_at[i] - opened_at[i - 1]);
  EXPECT_THAT(gaps, ::testing::ElementsAre(0ms, 1s, 2s, 4s));
  EXPECT_THAT(told(), ::testing::ElementsAre("Clip bed lost: Connection terminated"));

  fail_at_open = false;
  tick();
  EXPECT_EQ(clips_status(*session).bed_error, "Connection terminated");
  run_until_opens(6);
  ASSERT_EQ(opens, 6);
  EXPECT_EQ(opened_at[5] - opened_at[4], 8s);
  EXPECT_EQ(clips_status(*session).bed_device, "Game Audio");
  const MonoTime up = opened_at[5];
  while (manual.now() - up < DeviceHealth::kSettle && told().size() == 1) {
    tick();
    manual.advance(250ms);
  }
  tick();
  EXPECT_EQ(manual.now() - up, DeviceHealth::kSettle);
  EXPECT_THAT(told(), ::testing::ElementsAre("Clip bed lost: Connection terminated",
                                             "Clip bed back: Game Audio"));

  fake.last_stream()->fail("Connection terminated");
  tick();
  EXPECT_EQ(opens, 7);
  EXPECT_EQ(opened_at[6], manual.now());
  EXPECT_EQ(told().size(), 3u);
  EXPECT_EQ(told().back(), "Clip bed lost: Connection terminated");
}

}  // namespace
}  // namespace kestrelon
