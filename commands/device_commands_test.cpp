// The device list, the output's test tone and clip export, against the real session
// with the fake output device, a real clips folder and, for the video, the real ffmpeg.
#include "commands/device_commands.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "commands/commands_test_support.hpp"
#include "session/clips/clips.hpp"
#include "session/session.hpp"
#include "shell/catalog.hpp"
#include "shell/provider_setup.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;

// A back end whose device lists cannot be read.
class BrokenBackend final : public DeviceBackend {
 public:
  // Failures come back as values for both directions, so a caller has to cope with neither list
  // being readable.
  std::expected<std::vector<AudioDevice>, std::string> devices(Direction) override {
    return std::unexpected(std::string("no sound server"));
  }
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction) override {
    return std::unexpected(std::string("no sound server"));
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice&, const StreamConfig&, RenderCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("no sound server"));
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice&, const StreamConfig&, CaptureCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("no sound server"));
  }
};

TEST(TestTone, HalfASecondOfAFading440HzSine) {
  // Two rates, because length and pitch are both worked out from the rate: 24000 samples at 48000
  // Hz and 22050 at 44100 Hz.
  for (const std::uint32_t rate : {48000u, 44100u}) {
    const std::vector<float> tone = test_tone(rate);
    ASSERT_EQ(tone.size(), rate / 2);
    // The sine starts at phase zero, so the tone begins without a jump.
    EXPECT_EQ(tone.front(), 0.0f);
    float peak = 0;
    for (float s : tone)
      peak = std::max(peak, std::abs(s));
    // The first crest comes at 1/1760 s, where the fade has taken only about 0.1 %: 0.3 * 0.9989
    // is about 0.2997.
    EXPECT_NEAR(peak, 0.3f, 0.01f);
    // The fade: the last hundredth of a second is nearly silent.
    for (std::size_t i = tone.size() - rate / 100; i < tone.size(); ++i)
      EXPECT_LT(std::abs(tone[i]), 0.007f) << i;
    // 440 Hz: about 440 sign changes a second.
    int crossings = 0;
    // Only the first half of the samples is counted, a quarter of a second in which the fade is
    // still far from silence.
    for (std::size_t i = 1; i < tone.size() / 2; ++i)
      crossings += (tone[i - 1] < 0) != (tone[i] < 0) ? 1 : 0;
    // A quarter second holds 110 cycles of two sign changes each, so 220; the margin covers the
    // changes at the edges.
    EXPECT_NEAR(crossings, 220, 3);
  }
  // Half of 1 rounds down to 0, so there is no sample to compute.
  EXPECT_TRUE(test_tone(1).empty());
  EXPECT_TRUE(test_tone(0).empty());
  // The lowest rate that yields a sample: 2 / 2 = 1.
  EXPECT_EQ(test_tone(2).size(), 1u);
}

// These checks give audio_devices a back end of their own, since get_devices reads the system's
// and its answer would vary with the machine.
TEST(GetDevices, ListsRenderDevicesAndAnEmptyListForWhatCannotBeRead) {
  testing::FakeRenderBackend fake;
  EXPECT_EQ(json::Written::record(audio_devices(fake)).text(),
            R"({"output":[{"name":"Fake Speaker","is_default":true,"channels":2,)"
            R"("sample_rate":48000}],"input":[]})");
  // With both directions failing, the reply keeps its two keys and the error text appears nowhere
  // in it.
  BrokenBackend broken;
  EXPECT_EQ(json::Written::record(audio_devices(broken)).text(), R"({"output":[],"input":[]})");
}

TEST(TestOutput, ReopensTheOutputAndAnswersOnceTheTonePlayed) {
  CommandFixture world;
  auto reply = world.call("test_output");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text(), "null");
  // The whole tone reached the device before the answer, at the set volume.
  const std::vector<float> sound = world.backend.sound();
  // Half a second at the device's 48000 Hz is 24000 samples; the bounds allow 100 either way.
  EXPECT_GT(sound.size(), 23900u);
  EXPECT_LT(sound.size(), 24100u);
  float peak = 0;
  for (float s : sound)
    peak = std::max(peak, std::abs(s));
  // The tone's peak of 0.3 is scaled by the gain of volume 80, which shows that the test tone
  // passes through the volume setting too.
  EXPECT_NEAR(peak, 0.3f * volume_gain(80), 0.01f);
  EXPECT_TRUE(testing::has_message(world.session(), "Output: Fake Speaker @ 48000 Hz"));

  // Every call opens the output anew.
  const auto opened = [&] {
    // Counts the log's openings among the newest 1000 entries by their message prefix, whichever
    // device they name.
    std::size_t n = 0;
    for (const ActivityEntry& e : recent_entries(world.session(), 1000))
      n += e.message.starts_with("Output: ") ? 1 : 0;
    return n;
  };
  // The earlier call has already logged an opening, so only the difference counts.
  const std::size_t before = opened();
  ASSERT_TRUE(world.call("test_output"));
  EXPECT_EQ(opened(), before + 1);
}

TEST(TestOutput, AMissingDeviceAnswersTheSessionErrorAndPlaysNothing) {
  SessionSettings settings = testing::arena_settings();
  // A name that matches no device, so the open fails and test_output returns before it makes a
  // tone.
  settings.output_device = "Nowhere";
  CommandFixture world(settings);
  auto reply = world.call("test_output");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), "no output device matches 'Nowhere'");
  EXPECT_TRUE(world.backend.sound().empty());
}

// A test calls clips_on first, then store for each line it wants to export. Stored lines go
// straight into the session's candidates, so nothing has to be spoken.
struct ExportClip : ::testing::Test {
  CommandFixture world;

  // The ASSERTs here need a void function, and a failing one leaves only this helper, not the test
  // that called it.
  void clips_on(bool with_ffmpeg) {
    SessionSettings settings = settings_snapshot(world.session());
    settings.clip_seconds = 5;
    settings.clip_ffmpeg = with_ffmpeg ? "" : "/nonexistent/ffmpeg";
    auto config = build_clip_config(world.folder, settings);
    ASSERT_TRUE(config);
    // Cleared outright, so the wave tests do not depend on what build_clip_config makes of the bad
    // path.
    if (!with_ffmpeg) config->ffmpeg.reset();
    // Stops the setup when a video is wanted but the config holds no ffmpeg, before the config
    // reaches the session.
    ASSERT_EQ(config->ffmpeg.has_value(), with_ffmpeg);
    set_clip_config(world.session(), std::move(config));
  }
  void store(std::string id) {
    ClipCandidate c;
    c.activity_id = std::move(id);
    c.text = "[laughs] that was close";
    c.caption = "that was close";
    c.persona_id = "alpha";
    c.persona_name = "Alpha";
    // 72000 samples at 48000 Hz are 1.5 s of sound at a constant level.
    c.samples.assign(72000, 0.25f);
    c.sample_rate = 48000;
    // Every stored line has this same time, so the time cannot tell which one is newest.
    c.at_ms = 1'700'000'000'000;
    world.session().clips.candidates.with(
        [&](std::deque<ClipCandidate>& all) { all.push_back(c); });
  }
};

TEST_F(ExportClip, RefusalsAreTheExportsOwnTexts) {
  const std::string gone = "that line is no longer available to clip";
  // Asked before clips_on has run: with no clip config the refusal is about the setup, not about
  // the line.
  EXPECT_EQ(world.call("export_clip", R"({"activityId":null})").error(),
            "clip export is not set up");
  // From here the config exists but no line is stored, so a missing key, null and unknown ids all
  // end in the same text. The number 7 is refused earlier, while the argument is read, and never
  // reaches the export.
  clips_on(false);
  struct Case {
    const char* args;
    std::string error;
  } cases[] = {
      {R"({})", gone},
      {R"({"activityId":null})", gone},
      {R"({"activityId":""})", gone},
      {R"({"activityId":"other"})", gone},
      {R"({"activityId":7})",
       "invalid args `activityId` for command `export_clip`: invalid type: integer `7`, expected "
       "a string"},
  };
  for (const Case& c : cases) {
    auto reply = world.call("export_clip", c.args);
    ASSERT_FALSE(reply) << c.args;
    EXPECT_EQ(reply.error(), c.error) << c.args;
  }
  // An empty id is an id, not the absence of one.
  store("line-1");
  // A line is stored now, so treating the empty id as null would have exported it instead of
  // refusing.
  EXPECT_EQ(world.call("export_clip", R"({"activityId":""})").error(), gone);
}

TEST_F(ExportClip, SavesAWaveWithoutFfmpegAndReplacesItsFilesOnASecondSave) {
  clips_on(false);
  store("line-1");
  store("line-2");
  // Asks for the older of the two lines, by its id.
  auto reply = world.call("export_clip", R"({"activityId":"line-1"})");
  ASSERT_TRUE(reply) << reply.error();
  const std::filesystem::path path = reply->find("path")->as_string();
  EXPECT_EQ(path.extension(), ".wav");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".txt")));
  // The clip lasts 2.45 s although the line's samples last 1.5 s, so `seconds` is the length of
  // the clip and not of the spoken line.
  EXPECT_EQ(reply->text(), R"({"path":")" + path.string() + R"(","video":false,"seconds":2.45})");
  EXPECT_TRUE(testing::has_message(world.session(), "Clip saved: " + path.filename().string()));

  auto again = world.call("export_clip", R"({"activityId":"line-1"})");
  ASSERT_TRUE(again) << again.error();
  // An equal reply includes an equal path: the second save reuses the first one's name rather than
  // adding a numbered file, and the line can still be exported after its first save.
  EXPECT_EQ(again->text(), reply->text());
  // Null: the newest line.
  auto newest = world.call("export_clip", R"({"activityId":null})");
  ASSERT_TRUE(newest) << newest.error();
}

TEST_F(ExportClip, WithFfmpegOnlyTheVideoRemains) {
  clips_on(true);
  store("line-1");
  auto reply = world.call("export_clip", R"({"activityId":"line-1"})");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->find("video")->as_bool(), true);
  const std::filesystem::path path = reply->find("path")->as_string();
  EXPECT_EQ(path.extension(), ".mp4");
  EXPECT_GT(std::filesystem::file_size(path), 0u);
  // The wave and the text file that a save without ffmpeg leaves behind must not stay next to the
  // video.
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".wav")));
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(path).replace_extension(".txt")));
}

}  // namespace
}  // namespace kestrelon::commands
