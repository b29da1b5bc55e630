// Real sound through a private sound server: null sinks stand in for the streamer's
// devices, and their monitors are recorded to check what was heard. Null sinks consume
// in bursts, so these tests check content and order, never real-time pacing.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <sstream>
#include <thread>

#include "audio/decode.hpp"
#include "audio/devices.hpp"
#include "audio/output.hpp"
#include "audio/stingers.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::describe;
using testing::PulseServer;
using testing::ToneRun;

// Borrowed from the environment, which owns the server. Null until set-up has succeeded and again
// from tear-down on, so the tests that play or record assert on it before using it.
PulseServer* server = nullptr;

// One server serves the whole run, so its sinks and the state they are in pass from test to test.
// A test that needs a sink it can break adds its own.
class PulseEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    // The two sinks differ in rate and channel count on purpose: 24000 Hz speech doubles to the
    // speaker's 48000 with two channels, while the cable runs mono at 44100. "speaker" is also the
    // default, which is what an empty device name opens in the tests below.
    auto started = PulseServer::start(
        {{{"speaker", "TestSpeaker", 48000, 2}, {"cable", "CABLE Input (Virtual Cable)", 44100, 1}},
         "speaker"});
    // A failed start returns from here, before `server` is set, so the pointer cannot refer to a
    // server that never ran.
    ASSERT_TRUE(started) << started.error();
    owned_ = std::move(*started);
    server = owned_.get();
  }
  void TearDown() override {
    // Cleared before the owner lets go, so the pointer never dangles.
    server = nullptr;
    owned_.reset();
  }

 private:
  std::unique_ptr<PulseServer> owned_;
};

// The initializer runs before main, early enough for the test run to pick the environment up.
// GoogleTest takes ownership of the object and deletes it, so nothing here does.
const auto* const registered = ::testing::AddGlobalTestEnvironment(new PulseEnvironment);

// A busy machine drops periods of the recording, so a tone may be heard shorter than it
// was, never longer.
void expect_length(const ToneRun& run, double seconds) {
  // For a tone of 0.6 s this accepts more than 0.24 s and less than 0.75 s. The small allowance on
  // top covers the blur of finding where a run starts and ends.
  EXPECT_GT(run.seconds, seconds * 0.4);
  EXPECT_LT(run.seconds, seconds + 0.15);
}

// Plays through `play` while the sink's monitor records, and returns what was heard.
template <class F>
std::vector<float> heard(const std::string& sink, F&& play) {
  // Recording starts before anything plays, so the beginning of a tone is not lost. The check is
  // an EXPECT because an ASSERT cannot return from a function with a result; the empty vector then
  // fails the caller's count of runs.
  auto rec = server->record_monitor(sink);
  EXPECT_TRUE(rec) << rec.error();
  if (!rec) return {};
  // An ASSERT that fails inside `play` leaves just that lambda: the recording is still finished
  // here and the caller goes on to judge what there is of it.
  play();
  std::this_thread::sleep_for(300ms);  // the monitor's own latency
  return (*rec)->finish();
}

TEST(PulseDevices, ListSinksAndSourcesByTheirDescriptions) {
  ASSERT_NE(server, nullptr);
  auto outputs = list_output_devices();
  ASSERT_TRUE(outputs) << audio_error_display(outputs.error());
  // The whole list is compared, order included, so a sink left behind by another test would fail
  // this. The fields are name, default flag, channels and rate.
  EXPECT_EQ(*outputs,
            (std::vector<AudioDeviceInfo>{{"TestSpeaker", true, 2, 48000},
                                          {"CABLE Input (Virtual Cable)", false, 1, 44100}}));
  auto inputs = list_input_devices();
  ASSERT_TRUE(inputs) << audio_error_display(inputs.error());
  std::vector<std::string> names;
  for (const AudioDeviceInfo& d : *inputs)
    names.push_back(d.name);
  // Inputs are searched for one name rather than compared as a list, so further sources do no
  // harm.
  EXPECT_NE(std::find(names.begin(), names.end(), "Monitor of TestSpeaker"), names.end());

  // Part of the description in another case is enough to find the device, while the id that comes
  // back is the server's own sink name.
  auto cable = find_output_device(system_audio_backend(), "cable input");
  ASSERT_TRUE(cable);
  EXPECT_EQ(cable->id, "cable");
  EXPECT_EQ(audio_error_display(open_output_stream("Missing", 8.0f).error()),
            "no output device matches 'Missing'");
}

TEST(PulseOutput, PlaysAToneAtTheSetVolume) {
  ASSERT_NE(server, nullptr);
  auto out = open_output_stream("testspeaker", 8.0f);
  ASSERT_TRUE(out) << audio_error_display(out.error());
  EXPECT_EQ(output_status(**out).device, "TestSpeaker");
  const std::vector<float> recorded = heard("speaker", [&] {
    set_output_volume(**out, 1.0f);
    ASSERT_TRUE(play_clip(**out, AudioClip{testing::tone(440, 0.6, 24000), 24000, 1}));
    // The first tone has to drain before the volume changes, or the change could reach samples of
    // it that are still queued.
    wait_drained(**out, 10s);
    set_output_volume(**out, 0.5f);
    ASSERT_TRUE(play_clip(**out, AudioClip{testing::tone(660, 0.6, 24000), 24000, 1}));
    wait_drained(**out, 10s);
  });
  const auto runs = testing::sounding(testing::tone_runs(recorded, 48000));
  ASSERT_EQ(runs.size(), 2u) << describe(testing::tone_runs(recorded, 48000));
  EXPECT_NEAR(runs[0].frequency, 440, 10);
  // A sine with a peak of 0.5 has an RMS of 0.5 / sqrt(2) = 0.354. At volume 0.5 the second tone
  // comes to half of that, 0.177, so the two checks together show that the volume scales linearly.
  EXPECT_NEAR(runs[0].rms, 0.354, 0.03);
  expect_length(runs[0], 0.6);
  EXPECT_NEAR(runs[1].frequency, 660, 10);
  EXPECT_NEAR(runs[1].rms, 0.177, 0.02);
  const AudioStatus s = output_status(**out);
  // Draining must leave the status at rest too: an empty queue and no playing flag.
  EXPECT_EQ(s.queued_frames, 0u);
  EXPECT_FALSE(s.is_playing);
}

// Mute or a skip stops the line; the urgent line's own stinger pushed right after the
// stop must still be heard, and nothing of the old line after it.
TEST(PulseOutput, AStopCutsTheLineAndWhatFollowsPlays) {
  ASSERT_NE(server, nullptr);
  auto out = open_output_stream("", 8.0f);
  ASSERT_TRUE(out);
  set_output_volume(**out, 1.0f);
  const std::vector<float> recorded = heard("speaker", [&] {
    ASSERT_TRUE(begin_stream(**out, 24000));
    const std::vector<float> line = testing::tone(440, 3.0, 24000);
    // Pushed the way speech arrives, in pieces: 3.0 s at 24000 Hz is 72000 samples, so 30 pieces
    // of 2400, a tenth of a second each. The `min` keeps a shorter last piece inside the line.
    for (std::size_t at = 0; at < line.size(); at += 2400)
      ASSERT_TRUE(push_mono(
          **out, std::span(line).subspan(at, std::min<std::size_t>(2400, line.size() - at))));
    ASSERT_TRUE(finish_stream(**out));
    // Long enough for some of the line to be heard, short enough that most of its three seconds is
    // still to come when the stop arrives.
    std::this_thread::sleep_for(400ms);
    stop_output(**out);
    // No pause after the stop: the clip is queued while the old samples may still be on their way
    // out, which is the case where a careless stop would drop the clip along with the line.
    ASSERT_TRUE(play_clip(**out, AudioClip{testing::tone(880, 0.5, 48000), 48000, 1}));
    wait_drained(**out, 10s);
  });
  const auto all = testing::tone_runs(recorded, 48000);
  const auto runs = testing::sounding(all);
  ASSERT_EQ(runs.size(), 2u) << describe(all);
  EXPECT_NEAR(runs[0].frequency, 440, 10);
  // The whole line would last 3 s. The limit is well above the 0.4 s waited because the sink takes
  // its samples in bursts.
  EXPECT_LT(runs[0].seconds, 2.0) << describe(all);
  EXPECT_NEAR(runs[1].frequency, 880, 15);
  expect_length(runs[1], 0.5);
  // A frequency of 0 marks a silent run. With silence last, no rest of the line can have followed
  // the stinger.
  EXPECT_EQ(all.back().frequency, 0) << "silence after the stinger";
}

// A mute in the middle of a line empties the resampler slot; what of the line arrives
// afterwards still plays at the speaker's rate, not at the device's.
TEST(PulseOutput, SpeechAfterAStopKeepsItsRate) {
  ASSERT_NE(server, nullptr);
  auto out = open_output_stream("", 8.0f);
  ASSERT_TRUE(out);
  set_output_volume(**out, 1.0f);
  const std::vector<float> recorded = heard("speaker", [&] {
    ASSERT_TRUE(begin_stream(**out, 24000));
    // The stream is left open on purpose. 0.6 s is 14400 samples, or 28 resampler chunks of 512
    // with 64 samples over, so the stop comes while a partial chunk waits.
    ASSERT_TRUE(push_mono(**out, testing::tone(440, 0.6, 24000)));
    wait_drained(**out, 10s);
    stop_output(**out);
    // Leaves a gap of silence in the recording. Both tones are 440 Hz, so without it they could be
    // read as a single run.
    std::this_thread::sleep_for(300ms);
    // Pushed without a new begin_stream: the 24000 Hz given at the start has to outlive the stop.
    ASSERT_TRUE(push_mono(**out, testing::tone(440, 0.6, 24000)));
    ASSERT_TRUE(finish_stream(**out));
    wait_drained(**out, 10s);
  });
  const auto all = testing::tone_runs(recorded, 48000);
  const auto runs = testing::sounding(all);
  // Before and after the pause of the stop; at double speed the second would be 880 Hz.
  ASSERT_EQ(runs.size(), 2u) << describe(all);
  EXPECT_NEAR(runs[0].frequency, 440, 10) << describe(all);
  EXPECT_NEAR(runs[1].frequency, 440, 10) << describe(all);
}

TEST(PulseOutput, StreamsOnADeviceWithItsOwnRateAndChannels) {
  ASSERT_NE(server, nullptr);
  auto out = open_output_stream("CABLE", 8.0f);
  ASSERT_TRUE(out);
  EXPECT_EQ((*out)->sample_rate(), 44100u);
  EXPECT_EQ((*out)->channels(), 1u);
  set_output_volume(**out, 1.0f);
  const std::vector<float> recorded = heard("cable", [&] {
    ASSERT_TRUE(begin_stream(**out, 22050));
    ASSERT_TRUE(push_mono(**out, testing::tone(300, 0.5, 22050)));
    ASSERT_TRUE(finish_stream(**out));
    wait_drained(**out, 10s);
  });
  // The recording is read at 48000 Hz although the sink runs at 44100. If the samples came at the
  // sink's own rate, 300 Hz would be measured as about 327 Hz and miss the tolerance below.
  const auto runs = testing::sounding(testing::tone_runs(recorded, 48000));
  ASSERT_EQ(runs.size(), 1u) << describe(testing::tone_runs(recorded, 48000));
  EXPECT_NEAR(runs[0].frequency, 300, 10);
  expect_length(runs[0], 0.5);
}

TEST(PulseCapture, RecordsAMonitorThroughTheDeviceLayer) {
  ASSERT_NE(server, nullptr);
  auto monitor = find_input_device(system_audio_backend(), "monitor of testspeaker");
  ASSERT_TRUE(monitor) << audio_error_display(monitor.error());
  ASSERT_TRUE(monitor->config);
  const StreamConfig config = *monitor->config;
  // The callback below reads its blocks as 16-bit samples, so another format must end the test
  // here.
  ASSERT_EQ(config.format, SampleFormat::i16);

  // The callback may run on another thread, hence the lock. Both locals are declared before the
  // stream and so outlive it, even when an ASSERT returns early.
  std::mutex m;
  std::vector<float> captured;
  auto stream = system_audio_backend().build_capture(
      *monitor, config,
      [&](const CaptureBlock& block) {
        std::lock_guard lock(m);
        for (std::int16_t s : block.i16())
          captured.push_back(static_cast<float>(s) / 32768.0f);
      },
      [](std::string_view) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->start());

  auto out = open_output_stream("", 8.0f);
  ASSERT_TRUE(out);
  set_output_volume(**out, 1.0f);
  // Gives the capture time to get going before the tone starts.
  std::this_thread::sleep_for(150ms);
  ASSERT_TRUE(play_clip(**out, AudioClip{testing::tone(500, 0.5, 48000), 48000, 1}));
  wait_drained(**out, 10s);
  std::this_thread::sleep_for(300ms);
  // The stream goes first, because `captured` is read without the lock from here on.
  stream->reset();

  const std::vector<float> left = testing::first_channel(captured, config.channels);
  const auto runs = testing::sounding(testing::tone_runs(left, config.sample_rate));
  ASSERT_EQ(runs.size(), 1u) << describe(testing::tone_runs(left, config.sample_rate));
  EXPECT_NEAR(runs[0].frequency, 500, 10);
  EXPECT_NEAR(runs[0].rms, 0.354, 0.03);
}

// A stream whose device goes away reports its error, and a push waiting for room gives up
// instead of waiting forever; so does a push to a device that stopped consuming.
TEST(PulseOutput, APushGivesUpWhenTheDeviceStopsConsuming) {
  ASSERT_NE(server, nullptr);
  {
    // A sink of its own, since unloading a shared one would break the other tests.
    auto module = server->add_sink({"doomed", "Doomed Sink", 48000, 1});
    ASSERT_TRUE(module) << module.error();
    auto out = open_output_stream("Doomed Sink", 0.5f);
    ASSERT_TRUE(out) << audio_error_display(out.error());
    // Pulls the device away while the main thread is inside the push. Until the join there are
    // just EXPECTs: an ASSERT returning past a joinable thread would end the program.
    std::thread kill([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(server->unload_module(*module));
    });
    const auto start = std::chrono::steady_clock::now();
    push_interleaved(**out, std::vector<float>(48000 * 10, 0.1f));  // ten seconds
    const auto waited = std::chrono::steady_clock::now() - start;
    kill.join();
    // Half of the ten seconds the samples last, so the push cannot have returned by playing them
    // all.
    EXPECT_LT(waited, 5s);
    EXPECT_TRUE((*out)->shared().failed.load());
  }
  {
    auto module = server->add_sink({"stuck", "Stuck Sink", 48000, 1});
    ASSERT_TRUE(module) << module.error();
    // The same push against a device that stays present but goes quiet. No error comes from the
    // server in this case, so giving up depends on noticing that nothing is consumed.
    auto out = open_output_stream(system_audio_backend(), "Stuck Sink", 0.5f, OutputOptions{500ms});
    ASSERT_TRUE(out) << audio_error_display(out.error());
    std::thread suspend([&] {
      std::this_thread::sleep_for(300ms);
      EXPECT_TRUE(server->pactl({"suspend-sink", "stuck", "1"}));
    });
    const auto start = std::chrono::steady_clock::now();
    push_interleaved(**out, std::vector<float>(48000 * 10, 0.1f));
    const auto waited = std::chrono::steady_clock::now() - start;
    suspend.join();
    EXPECT_LT(waited, 5s);
    // Unlike the unloaded sink, a suspended one does not mark the stream as failed.
    EXPECT_FALSE((*out)->shared().failed.load());
    // The stream is closed while its sink still exists, so the unloading afterwards has no stream
    // to upset.
    out->reset();
    EXPECT_TRUE(server->unload_module(*module));
  }
}

TEST(PulseDecode, DecodesMadeFiles) {
  testing::TempDir dir;
  const auto wav = dir / "tone.wav";
  const auto mp3 = dir / "tone.mp3";
  // One second of a 440 Hz stereo sine at half scale, with dithering off. That gives the numbers
  // checked below: 2 x 44100 interleaved samples and an RMS of 0.354.
  ASSERT_TRUE(testing::run_program({"sox", "-D", "-n", "-r", "44100", "-c", "2", "-b", "16",
                                    wav.string(), "synth", "1.0", "sine", "440", "vol", "0.5"}));
  ASSERT_TRUE(testing::run_program({"lame", "--quiet", "-b", "128", wav.string(), mp3.string()}));

  auto from_wav = decode_file(wav);
  ASSERT_TRUE(from_wav) << audio_error_display(from_wav.error());
  EXPECT_EQ(from_wav->channels, 2u);
  EXPECT_EQ(from_wav->sample_rate, 44100u);
  EXPECT_EQ(from_wav->samples.size(), 2u * 44100);

  const std::string bytes = testing::read_file(mp3);
  // The last case hands over MP3 bytes labelled "wav": a wrong format name must not stop the
  // decoding.
  for (auto clip : {decode_file(mp3), decode_bytes(bytes, "mp3"), decode_bytes(bytes, "wav")}) {
    ASSERT_TRUE(clip) << audio_error_display(clip.error());
    EXPECT_EQ(clip->channels, 2u);
    EXPECT_EQ(clip->sample_rate, 44100u);
    const std::vector<float> left = testing::first_channel(clip->samples, 2);
    // MP3 encoding pads the audio at its ends, so the length is checked to a tenth of a second
    // instead of exactly as for the WAV.
    EXPECT_NEAR(static_cast<double>(left.size()) / 44100, 1.0, 0.1);
    EXPECT_NEAR(testing::zero_crossing_frequency(left, 44100), 440, 5);
    EXPECT_NEAR(testing::rms(left), 0.354, 0.03);
  }

  // A damaged middle still decodes to the rest of its audio.
  std::string damaged = bytes;
  // At 128 kbit/s one second is about 16000 bytes, so 400 bytes spoil roughly 25 ms.
  for (std::size_t i = damaged.size() / 2; i < damaged.size() / 2 + 400; ++i)
    damaged[i] = static_cast<char>(i * 7);
  auto rest = decode_bytes(damaged, "mp3");
  ASSERT_TRUE(rest) << audio_error_display(rest.error());
  // At least 80 percent must survive: more than 70560 of the 88200 samples.
  EXPECT_GT(rest->samples.size(), 2u * 44100 * 8 / 10);

  const auto speech = dir / "speech.wav";
  ASSERT_TRUE(testing::run_program(
      {"espeak-ng", "-v", "en-us", "-s", "160", "-w", speech.string(), "Good evening chat."}));
  auto spoken = decode_file(speech);
  ASSERT_TRUE(spoken) << audio_error_display(spoken.error());
  EXPECT_EQ(spoken->sample_rate, 22050u);
  EXPECT_EQ(spoken->channels, 1u);
  // The words cannot be checked, so a level clearly above silence stands for decoded speech.
  EXPECT_GT(testing::rms(spoken->samples), 0.01);
}

TEST(PulseStingers, LoadsMp3StingersWithCaptionsAndPlaysThem) {
  ASSERT_NE(server, nullptr);
  testing::TempDir dir;
  const auto tone_wav = dir / "tone.wav";
  ASSERT_TRUE(
      testing::run_program({"sox", "-D", "-n", "-r", "24000", "-c", "1", "-b", "16",
                            tone_wav.string(), "synth", "0.5", "sine", "700", "vol", "0.5"}));
  std::filesystem::create_directories(dir / "set" / "death");
  ASSERT_TRUE(testing::run_program(
      {"lame", "--quiet", tone_wav.string(), (dir / "set" / "death" / "01.mp3").string()}));
  // The caption file shares the clip's stem. The blank line and spaces around the text must be
  // gone from the caption.
  testing::write_file(dir / "set" / "death" / "01.txt", "\n That hurt.  \n");

  StingerLibrary lib;
  // One stinger is counted although the folder holds two files. The key is passed in by the caller
  // and does not come from the folder names.
  ASSERT_EQ(load_stinger_set(lib, dir / "set", "hosted/voice/naturalist/default"), 1u);
  // With a single clip under "death" the pick has one possible outcome.
  auto picked = pick_stinger(lib, "hosted/voice/naturalist/default", "death");
  ASSERT_TRUE(picked);
  EXPECT_EQ(picked->caption, "That hurt.");

  auto out = open_output_stream("", 8.0f);
  ASSERT_TRUE(out);
  set_output_volume(**out, 1.0f);
  const std::vector<float> recorded = heard("speaker", [&] {
    ASSERT_TRUE(play_clip(**out, picked->clip));
    wait_drained(**out, 10s);
  });
  const auto runs = testing::sounding(testing::tone_runs(recorded, 48000));
  ASSERT_EQ(runs.size(), 1u) << describe(testing::tone_runs(recorded, 48000));
  EXPECT_NEAR(runs[0].frequency, 700, 15);
}

// The sound server crashes and comes back on the same socket: the stream playing on it
// hears of it through its own failure (no device changed), says it no longer plays, and
// a stream opened afresh is heard. Last in this file: the server it leaves has only its
// start-up sinks.
TEST(PulseOutput, AStreamLostWithItsServerFailsAndAFreshOneIsHeard) {
  ASSERT_NE(server, nullptr);
  auto out = open_output_stream("TestSpeaker", 8.0f);
  ASSERT_TRUE(out) << audio_error_display(out.error());
  // Four seconds, so that plenty is left to play when the server dies 200 ms in.
  ASSERT_TRUE(play_clip(**out, AudioClip{testing::tone(440, 4.0, 24000), 24000, 1}));
  std::this_thread::sleep_for(200ms);
  server->kill();
  const auto until = std::chrono::steady_clock::now() + 5s;
  // The failure reaches the stream at some later moment, so it is polled for, with a limit that
  // turns a missed failure into a failed test instead of a hang.
  while (!output_failed(**out) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(output_failed(**out));
  EXPECT_FALSE(output_failure(**out).empty());
  EXPECT_FALSE(output_status(**out).is_playing);
  const auto start = std::chrono::steady_clock::now();
  // Waiting on a failed stream and playing to it must both return at once. Timed together they get
  // one second, far below the 20 s limit handed to the wait.
  wait_drained(**out, 20s);
  EXPECT_FALSE(play_clip(**out, AudioClip{testing::tone(440, 0.5, 24000), 24000, 1}));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);

  // While it is gone nothing opens; once it is back, a new stream plays.
  EXPECT_FALSE(open_output_stream("TestSpeaker", 8.0f));
  ASSERT_TRUE(server->restart());
  // The lost stream does not recover when the server returns; it is dropped and a new one takes
  // its place.
  out->reset();
  auto fresh = open_output_stream("TestSpeaker", 8.0f);
  ASSERT_TRUE(fresh) << audio_error_display(fresh.error());
  const std::vector<float> recorded = heard("speaker", [&] {
    set_output_volume(**fresh, 1.0f);
    ASSERT_TRUE(play_clip(**fresh, AudioClip{testing::tone(660, 0.6, 24000), 24000, 1}));
    wait_drained(**fresh, 10s);
  });
  const auto runs = testing::sounding(testing::tone_runs(recorded, 48000));
  ASSERT_EQ(runs.size(), 1u) << describe(testing::tone_runs(recorded, 48000));
  EXPECT_NEAR(runs[0].frequency, 660, 10);
  EXPECT_FALSE(output_failed(**fresh));
}

}  // namespace
}  // namespace kestrelon
