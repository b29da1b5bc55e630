#include "audio/output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "audio/devices.hpp"
#include "testing/audio_fake_device.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioBackend;

struct Fixture {
  explicit Fixture(std::uint32_t rate = 48000, std::uint16_t channels = 2, float seconds = 8.0f,
                   OutputOptions options = {}) {
    backend.add(Direction::render, "Speakers", rate, channels);
    backend.set_default(Direction::render, "fake-0");
    out = *open_output_stream(backend, "", seconds, options);
    stream = backend.last_stream();
  }
  FakeAudioBackend backend;
  std::shared_ptr<OutputStream> out;
  FakeAudioBackend::Stream* stream = nullptr;
};

std::vector<float> ramp(std::size_t n, float start = 0.001f) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = start * static_cast<float>(i + 1);
  return v;
}

TEST(OutputStream, OpensOnTheChosenDeviceWithItsFormat) {
  FakeAudioBackend b;
  b.add(Direction::render, "Speakers", 48000, 2);
  b.add(Direction::render, "Cable", 44100, 1);
  b.add(Direction::capture, "Mic", 48000, 1);
  b.set_default(Direction::render, "fake-0");

  auto def = open_output_stream(b, " ", 8.0f);
  ASSERT_TRUE(def);
  EXPECT_EQ(output_status(**def), (AudioStatus{"Speakers", 48000, 2, 0, 0, 0, false}));
  EXPECT_TRUE(b.last_stream()->started);
  EXPECT_EQ(b.last_stream()->config.format, SampleFormat::f32);
  EXPECT_EQ(json::to_text(output_status(**def)),
            R"({"device":"Speakers","sample_rate":48000,"channels":2,"queued_frames":0,)"
            R"("queued_ms":0,"underruns":0,"is_playing":false})");

  auto cable = open_output_stream(b, "cable", 8.0f);
  ASSERT_TRUE(cable);
  EXPECT_EQ((*cable)->sample_rate(), 44100u);
  EXPECT_EQ((*cable)->channels(), 1u);

  EXPECT_EQ(audio_error_display(open_output_stream(b, " Nope", 8.0f).error()),
            "no output device matches ' Nope'");
  auto mic = find_input_device(b, "Mic");
  EXPECT_EQ(audio_error_display(open_output_on(b, *mic, 8.0f).error()),
            "device error: Device does not support output");
  b.build_error = "no stream for you";
  EXPECT_EQ(audio_error_display(open_output_stream(b, "", 8.0f).error()),
            "stream error: no stream for you");
  b.build_error.clear();
  b.start_error = "cannot start";
  EXPECT_EQ(audio_error_display(open_output_stream(b, "", 8.0f).error()),
            "stream error: cannot start");
}

TEST(OutputStream, RingHoldsTheSecondsAtTheDeviceFormat) {
  EXPECT_EQ(ring_capacity(8.0f, 48000, 2), 2u * 8 * 48000);
  EXPECT_EQ(ring_capacity(8.0f, 44100, 1), 8u * 44100);
  EXPECT_EQ(ring_capacity(-1.0f, 48000, 2), 0u);
  EXPECT_EQ(ring_capacity(std::nanf(""), 48000, 2), 0u);
  EXPECT_EQ(ring_capacity(0.0001f, 48000, 1), 4u);
}

TEST(OutputStream, APeriodPlaysWhatIsQueuedAtTheVolumeThenSilence) {
  Fixture f;
  push_interleaved(*f.out, ramp(600));
  const std::vector<float> played = f.stream->render(960);
  for (std::size_t i = 0; i < 600; ++i)
    ASSERT_FLOAT_EQ(played[i], 0.8f * 0.001f * static_cast<float>(i + 1)) << i;
  for (std::size_t i = 600; i < 960; ++i)
    ASSERT_EQ(played[i], 0.0f);
  EXPECT_EQ(f.out->shared().underruns.load(), 1u);
  EXPECT_TRUE(f.out->shared().playing.load());

  // An empty period: silence, quiet, and not an underrun.
  EXPECT_EQ(f.stream->render(960), std::vector<float>(960, 0.0f));
  EXPECT_FALSE(f.out->shared().playing.load());
  EXPECT_EQ(f.out->shared().underruns.load(), 1u);
  // A period of nothing changes nothing.
  push_interleaved(*f.out, ramp(2));
  f.stream->render(0);
  EXPECT_FALSE(f.out->shared().playing.load());
  EXPECT_EQ(output_status(*f.out).queued_frames, 1u);
}

TEST(OutputStream, VolumeIsAppliedUnclamped) {
  Fixture f(48000, 1);
  push_interleaved(*f.out, std::vector<float>(4, 0.5f));
  set_output_volume(*f.out, 3.0f);
  EXPECT_EQ(f.stream->render(2), (std::vector<float>{1.5f, 1.5f}));
  set_output_volume(*f.out, 0.0f);
  EXPECT_EQ(f.stream->render(2), (std::vector<float>{0.0f, 0.0f}));
  EXPECT_TRUE(f.out->shared().playing.load());  // consumed, though silent
  EXPECT_EQ(output_status(*f.out).queued_frames, 0u);
}

TEST(OutputStream, StatusCountsWholeFrames) {
  Fixture f;
  push_interleaved(*f.out, std::vector<float>(2 * 24000, 0.1f));
  AudioStatus s = output_status(*f.out);
  EXPECT_EQ(s.queued_frames, 24000u);
  EXPECT_EQ(s.queued_ms, 500u);
  EXPECT_TRUE(s.is_playing);

  Fixture g;
  push_interleaved(*g.out, std::vector<float>(1, 0.1f));
  s = output_status(*g.out);
  EXPECT_EQ(s.queued_frames, 0u);
  EXPECT_FALSE(s.is_playing);
}

// What was queued before a stop is gone, even before the device's next period; what is
// pushed after the stop (the urgent line's own stinger) plays in full.
TEST(OutputStream, StopDiscardsExactlyWhatCameBefore) {
  Fixture f(48000, 1);
  push_interleaved(*f.out, std::vector<float>(1000, 0.25f));
  stop_output(*f.out);
  EXPECT_EQ(output_status(*f.out).queued_frames, 0u);
  push_interleaved(*f.out, std::vector<float>(300, 0.5f));
  EXPECT_EQ(output_status(*f.out).queued_frames, 300u);
  set_output_volume(*f.out, 1.0f);
  const std::vector<float> played = f.stream->render(400);
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.5f), 300);
  EXPECT_EQ(std::count(played.begin(), played.end(), 0.25f), 0);

  stop_output(*f.out);
  EXPECT_EQ(f.stream->render(10), std::vector<float>(10, 0.0f));
}

TEST(OutputStream, StopEmptiesTheResamplerSlot) {
  Fixture f(48000, 1);
  ASSERT_TRUE(begin_stream(*f.out, 24000));
  ASSERT_TRUE(push_mono(*f.out, std::vector<float>(100, 0.5f)));  // waits in the resampler
  stop_output(*f.out);
  ASSERT_TRUE(finish_stream(*f.out));  // empty slot: nothing to flush
  EXPECT_EQ(output_status(*f.out).queued_frames, 0u);
}

TEST(OutputStream, StreamedSpeechIsConvertedAndCopiedToEveryChannel) {
  Fixture f(48000, 2);
  EXPECT_EQ(audio_error_display(begin_stream(*f.out, 0).error()),
            "resample error: source sample rate must be > 0");
  ASSERT_TRUE(begin_stream(*f.out, 24000));
  ASSERT_TRUE(push_mono(*f.out, std::vector<float>(700, 0.5f)));
  EXPECT_EQ(output_status(*f.out).queued_frames, 1024u);  // one chunk converted
  ASSERT_TRUE(finish_stream(*f.out));
  EXPECT_EQ(output_status(*f.out).queued_frames, 1400u);  // and the tail: 188 x 2
  set_output_volume(*f.out, 1.0f);
  const std::vector<float> played = f.stream->render(2800);
  for (std::size_t i = 12; i < 2 * 1400; i += 2) {
    ASSERT_NEAR(played[i], 0.5f, 1e-5) << i;
    ASSERT_EQ(played[i], played[i + 1]);
  }
  // Without begin_stream, pushes pass at the device rate.
  Fixture g(48000, 1);
  ASSERT_TRUE(push_mono(*g.out, std::vector<float>(10, 0.5f)));
  EXPECT_EQ(output_status(*g.out).queued_frames, 10u);
}

TEST(OutputStream, ClipsAreDownmixedAndConverted) {
  Fixture f(48000, 1);
  AudioClip clip{std::vector<float>(2 * 2205, 0.0f), 22050, 2};
  for (std::size_t i = 0; i < clip.samples.size(); i += 2)
    clip.samples[i] = 0.8f;  // left only: the mono mean is 0.4
  ASSERT_TRUE(play_clip(*f.out, clip));
  EXPECT_NEAR(static_cast<double>(output_status(*f.out).queued_frames), 4800.0, 2.0);
  set_output_volume(*f.out, 1.0f);
  const std::vector<float> played = f.stream->render(4800);
  EXPECT_NEAR(played[2400], 0.4f, 1e-5);

  EXPECT_EQ(play_clip(*f.out, AudioClip{{0.1f}, 0, 1}).error().kind, AudioError::Kind::Resample);
}

TEST(OutputStream, WaitDrainedReturnsWhenQuietOrAtTheTimeout) {
  Fixture f(48000, 1);
  auto start = std::chrono::steady_clock::now();
  wait_drained(*f.out, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 100ms);

  push_interleaved(*f.out, std::vector<float>(100, 0.1f));
  start = std::chrono::steady_clock::now();
  wait_drained(*f.out, 60ms);  // nobody plays: the timeout ends it
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 60ms);
  EXPECT_LT(waited, 60ms + 200ms);

  f.stream->render(100);  // consumed: still playing until a period finds the ring empty
  std::thread device([&] {
    std::this_thread::sleep_for(30ms);
    f.stream->render(100);
  });
  start = std::chrono::steady_clock::now();
  wait_drained(*f.out, 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  device.join();
  EXPECT_FALSE(f.out->shared().playing.load());

  // A stop of the caller's ends the wait at once, whatever is still queued.
  push_interleaved(*f.out, std::vector<float>(100, 0.1f));
  std::stop_source stop;
  std::thread stopper([&] {
    std::this_thread::sleep_for(30ms);
    stop.request_stop();
  });
  start = std::chrono::steady_clock::now();
  wait_drained(*f.out, 5s, stop.get_token());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  stopper.join();
}

// Twenty seconds into an eight-second ring: the push returns only once the device has
// played about twelve seconds of it.
TEST(OutputStream, APushLargerThanTheRingWaitsForTheDevice) {
  Fixture f(1000, 1);
  std::atomic<bool> done{false};
  std::atomic<std::size_t> played{0};
  std::thread device([&] {
    for (int i = 0; i < 4000 && !done.load(); ++i) {
      f.stream->render(100);
      played += 100;
      std::this_thread::sleep_for(1ms);
    }
  });
  push_interleaved(*f.out, std::vector<float>(20000, 0.1f));
  done = true;
  const std::size_t at_return = played.load();
  device.join();
  EXPECT_GE(at_return, 12000u);
  EXPECT_LE(at_return, 12000u + 2000u);
}

// Speech pushed without waiting goes in at once when the ring has room for all of it;
// otherwise nothing is converted or written, and the waiting push still plays it whole
// and in order. What is held back belongs to the stops count it was converted under.
TEST(OutputStream, SpeechThatMustNotWaitGoesInWholeOrNotAtAll) {
  std::vector<std::size_t> writes;
  OutputOptions options;
  options.on_write = [&](std::span<const float> s) { writes.push_back(s.size()); };
  {
    Fixture f(1000, 1, 1.0f, options);
    set_output_volume(*f.out, 1.0f);
    ASSERT_TRUE(begin_stream(*f.out, 1000));
    auto all_in = push_mono_ready(*f.out, ramp(100));
    ASSERT_TRUE(all_in && *all_in);
    EXPECT_TRUE((*all_in)->samples.empty());
    push_interleaved(*f.out, std::vector<float>(700, 0.1f));
    auto no_room = push_mono_ready(*f.out, ramp(500, 0.002f));
    ASSERT_TRUE(no_room);
    EXPECT_FALSE(*no_room);
    EXPECT_EQ(output_status(*f.out).queued_frames, 800u);
    EXPECT_EQ(writes, (std::vector<std::size_t>{100, 700}));
    std::thread device([&] {
      std::this_thread::sleep_for(20ms);
      f.stream->render(800);
    });
    ASSERT_TRUE(push_mono(*f.out, ramp(500, 0.002f)));
    device.join();
    EXPECT_EQ(f.stream->render(500), ramp(500, 0.002f));
  }
  {                              // the flush of a converted utterance: 188 x 2 frames, 752 samples
    Fixture f(48000, 2, 0.05f);  // 4800 samples
    ASSERT_TRUE(begin_stream(*f.out, 24000));
    auto chunk = push_mono_ready(*f.out, std::vector<float>(700, 0.5f));  // 2048 go in
    ASSERT_TRUE(chunk && *chunk);
    push_interleaved(*f.out, std::vector<float>(4800 - 2048 - 100, 0.5f));
    auto full = finish_stream_ready(*f.out);
    ASSERT_TRUE(full);
    EXPECT_FALSE(*full);
    f.stream->render(2400);
    auto tail = finish_stream_ready(*f.out);
    ASSERT_TRUE(tail && *tail);
    EXPECT_EQ(output_status(*f.out).queued_frames, (4700u - 2400u) / 2 + 376u);
  }
  {  // held samples: written by push_held, dropped once a stop came after their call
    Fixture f(1000, 1, 1.0f);
    ASSERT_TRUE(push_held(*f.out, HeldSpeech{std::vector<float>(10, 0.2f), 0}));
    EXPECT_EQ(output_status(*f.out).queued_frames, 10u);
    stop_output(*f.out);
    f.stream->render(100);
    EXPECT_TRUE(push_held(*f.out, HeldSpeech{std::vector<float>(10, 0.2f), 0}));
    EXPECT_EQ(output_status(*f.out).queued_frames, 0u);
  }
  {  // a failed stream refuses it as the waiting push does
    Fixture f(1000, 1, 1.0f);
    f.stream->fail("device unplugged");
    auto refused = push_mono_ready(*f.out, std::vector<float>(10, 0.2f));
    ASSERT_FALSE(refused);
    EXPECT_EQ(audio_error_display(refused.error()), "stream error: the output stream failed");
  }
}

// A push waiting for room gives up when the stream stops consuming, instead of waiting
// forever; what it did not write is dropped.
TEST(OutputStream, AWaitingPushGivesUp) {
  {  // a stop: the push's written part is discarded with the rest of the queue
    Fixture f(1000, 1, 1.0f);
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop_output(*f.out);
    });
    const auto start = std::chrono::steady_clock::now();
    push_interleaved(*f.out, std::vector<float>(5000, 0.1f));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    stopper.join();
    EXPECT_EQ(output_status(*f.out).queued_frames, 0u);
    f.stream->render(100);  // the device's next period reclaims the discarded room
    push_interleaved(*f.out, std::vector<float>(10, 0.2f));  // later pushes still play
    EXPECT_EQ(output_status(*f.out).queued_frames, 10u);
  }
  {  // a stream error
    Fixture f(1000, 1, 1.0f);
    std::thread failer([&] {
      std::this_thread::sleep_for(50ms);
      f.stream->fail("device unplugged");
    });
    const auto start = std::chrono::steady_clock::now();
    push_interleaved(*f.out, std::vector<float>(5000, 0.1f));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
    failer.join();
    EXPECT_TRUE(f.out->shared().failed.load());
    // What stays in a failed stream's ring is never heard: the status says so.
    const AudioStatus status = output_status(*f.out);
    EXPECT_EQ(status.queued_frames, 1000u);
    EXPECT_FALSE(status.is_playing);
    EXPECT_TRUE(output_failed(*f.out));
    EXPECT_EQ(output_failure(*f.out), "device unplugged");
    // Speech and clips on it fail instead of vanishing; the drain does not wait for it.
    ASSERT_TRUE(begin_stream(*f.out, 1000).has_value());
    auto pushed = push_mono(*f.out, std::vector<float>(10, 0.1f));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(audio_error_display(pushed.error()), "stream error: the output stream failed");
    EXPECT_FALSE(play_clip(*f.out, AudioClip{{0.1f, 0.2f}, 1000, 1}).has_value());
    const auto drain_start = std::chrono::steady_clock::now();
    wait_drained(*f.out, 5s);
    EXPECT_LT(std::chrono::steady_clock::now() - drain_start, 100ms);
  }
  {  // a device that silently consumes nothing
    Fixture f(1000, 1, 1.0f, OutputOptions{100ms});
    const auto start = std::chrono::steady_clock::now();
    push_interleaved(*f.out, std::vector<float>(5000, 0.1f));
    const auto waited = std::chrono::steady_clock::now() - start;
    EXPECT_GE(waited, 100ms);
    EXPECT_LT(waited, 1s);
    // Speech that was never taken is not heard either.
    ASSERT_TRUE(begin_stream(*f.out, 1000).has_value());
    auto pushed = push_mono(*f.out, std::vector<float>(10, 0.1f));
    ASSERT_FALSE(pushed.has_value());
    EXPECT_EQ(audio_error_display(pushed.error()),
              "stream error: the output device consumes nothing");
    EXPECT_FALSE(output_failed(*f.out));
  }
  {  // a stop is asked for: the speech cut by it is no failure
    Fixture f(1000, 1, 1.0f);
    ASSERT_TRUE(begin_stream(*f.out, 1000).has_value());
    std::thread stopper([&] {
      std::this_thread::sleep_for(50ms);
      stop_output(*f.out);
    });
    EXPECT_TRUE(push_mono(*f.out, std::vector<float>(5000, 0.1f)).has_value());
    stopper.join();
  }
}

}  // namespace
}  // namespace kestrelon
