// Microphone capture and the clip bed on a fake device whose deliveries the test makes
// by hand, so conversions, framing, dropping and the rolling buffer are exact.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "audio/bed_capture.hpp"
#include "audio/capture_stream.hpp"
#include "audio/mic_input.hpp"
#include "testing/audio_fake_device.hpp"
#include "testing/counting_allocator.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::FakeAudioBackend;

// The device is also made the default, so tests can open it with an empty name.
void add_capture(FakeAudioBackend& fake, std::uint32_t rate, std::uint16_t channels,
                 SampleFormat format = SampleFormat::f32, std::string name = "Test Mic") {
  AudioDevice& d = fake.add(Direction::capture, std::move(name), rate, channels);
  d.config->format = format;
  fake.set_default(Direction::capture, d.id);
}

// The block points into the vector and copies nothing, so the vector must live, unresized, until
// the block has been delivered.
template <class T>
CaptureBlock block_of(const std::vector<T>& v, SampleFormat f) {
  return CaptureBlock{f, v.data(), v.size()};
}

// Waits (bounded) until the condition holds.
template <class F>
bool eventually(F f) {
  // Up to 2000 sleeps of at least 1 ms, so about two seconds or more before giving up. The
  // condition is tried once more after the last sleep.
  for (int i = 0; i < 2000; ++i) {
    if (f()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return f();
}

TEST(Capture, ConversionsOfTheThreeFormatsReachTheFrame) {
  // The lowest, middle and highest value of each format. Both rows must give the same three
  // floats: -32768 / 32768 and (0 - 32768) / 32768 are -1, the middle is 0, and the highest is
  // 32767 / 32768.
  const std::vector<std::int16_t> i16{-32768, 0, 32767};
  const std::vector<std::uint16_t> u16{0, 32768, 65535};
  const float top = 32767.0f / 32768.0f;
  struct Case {
    SampleFormat format;
    CaptureBlock block;
  };
  const Case cases[] = {{SampleFormat::i16, block_of(i16, SampleFormat::i16)},
                        {SampleFormat::u16, block_of(u16, SampleFormat::u16)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(sample_format_name(c.format));

    FakeAudioBackend fake;
    add_capture(fake, 16000, 1, c.format);
    auto mic = open_input_stream(fake, "");
    ASSERT_TRUE(mic) << audio_error_display(mic.error());
    auto* stream = fake.last_stream();
    ASSERT_TRUE(stream && stream->started);
    EXPECT_EQ(stream->config.format, c.format);
    // A frame needs 320 samples: the three under test, then padding.
    std::vector<std::int16_t> pad_i(317, 0);
    // Silence in unsigned 16-bit is 32768, not 0, which would convert to -1.
    std::vector<std::uint16_t> pad_u(317, 32768);
    stream->capture(c.block);
    stream->capture(c.format == SampleFormat::i16 ? block_of(pad_i, c.format)
                                                  : block_of(pad_u, c.format));
    // The converting thread looks at an empty ring every 2 ms, so the frame needs a moment to
    // arrive; a second is a generous limit.
    auto frame = mic->recv_frame(1s);
    ASSERT_TRUE(frame);
    ASSERT_EQ(frame->size(), kMicFrameSamples);
    EXPECT_EQ((*frame)[0], -1.0f);
    EXPECT_EQ((*frame)[1], 0.0f);
    EXPECT_EQ((*frame)[2], top);
    // The peak is the magnitude of the -1 sample, and 20 x log10(1) is 0.
    EXPECT_FLOAT_EQ(mic->level_db(), 0.0f);
  }
}

// The capture callback runs on the device's real-time thread: it converts into the ring
// it was given at open and allocates nothing; what does not fit is dropped and counted,
// and what comes after still gets through.
TEST(Capture, TheCallbackNeitherAllocatesNorWaitsAndCountsWhatItDrops) {
  for (SampleFormat format : {SampleFormat::f32, SampleFormat::i16}) {
    SCOPED_TRACE(sample_format_name(format));
    FakeAudioBackend fake;
    add_capture(fake, 16000, 1, format);
    auto mic = open_input_stream(fake, "");
    ASSERT_TRUE(mic);
    auto* stream = fake.last_stream();
    const std::vector<float> f32(320, 0.5f);
    // 16384 / 32768 is 0.5, so both formats give the same samples and share the checks below.
    const std::vector<std::int16_t> i16(320, 16384);
    const CaptureBlock one =
        format == SampleFormat::f32 ? block_of(f32, format) : block_of(i16, format);
    {
      // The counter covers just the deliveries; the vectors and the block were made before it. The
      // ten deliveries come to 3200 samples, far below the ring's 102400, so none is dropped for
      // lack of room.
      testing::CountAllocations counted;
      for (int i = 0; i < 10; ++i)
        stream->capture(one);
      EXPECT_EQ(counted.count(), 0u);
    }

    // More than the ring holds at once (64 deliveries of 100 ms): dropped whole.
    const std::vector<float> huge(capture_ring_frames(16000) + 1, 0.25f);
    // 102401 samples against a capacity of 64 x 1600 = 102400: this cannot fit even when the
    // reader has emptied the ring, so the drop does not depend on timing. The ring converts by the
    // block's own format, so a float block is accepted on the 16-bit device too.
    stream->capture(block_of(huge, SampleFormat::f32));
    EXPECT_EQ(mic->dropped_deliveries(), 1u);
    stream->capture(one);
    int frames = 0;
    // Ten deliveries before the drop and one after it make 11 frames. Each of those may take up to
    // a second to arrive; the twelfth call does not wait and ends the loop.
    while (auto f = mic->recv_frame(frames < 11 ? 1s : 0ms)) {
      EXPECT_EQ(f->front(), 0.5f);
      ++frames;
    }
    EXPECT_EQ(frames, 11);
  }
}

TEST(Capture, UnsupportedFormatAndUnreadableConfigOpenNothing) {
  // These formats exist in SampleFormat but have no conversion in the ring. They are refused
  // before a stream is built, which is why the fake has no stream to show afterwards.
  for (SampleFormat f : {SampleFormat::i32, SampleFormat::u8, SampleFormat::f64}) {
    FakeAudioBackend fake;
    add_capture(fake, 48000, 2, f);
    auto mic = open_input_stream(fake, "");
    ASSERT_FALSE(mic);
    EXPECT_EQ(mic.error(), AudioError::device("unsupported input sample format " +
                                              std::string(sample_format_name(f))));
    auto bed = open_bed_capture(fake, "", 5);
    ASSERT_FALSE(bed);
    EXPECT_EQ(bed.error(), mic.error());
    EXPECT_EQ(fake.last_stream(), nullptr);
  }
  FakeAudioBackend broken;
  // The last argument makes the config an error. The device is still found by name, in other
  // letter case, and its own error text must come through unchanged.
  AudioDevice& d = broken.add(Direction::capture, "Odd", 48000, 2, "no format here");
  broken.set_default(Direction::capture, d.id);
  EXPECT_EQ(open_input_stream(broken, "odd").error(), AudioError::device("no format here"));
  FakeAudioBackend none;
  // With no devices at all, an empty name asks for the default and a given name is searched for,
  // so the two calls fail with different errors.
  EXPECT_EQ(open_input_stream(none, "").error(), AudioError::no_default_input());
  EXPECT_EQ(open_input_stream(none, "Nope").error(), AudioError::no_such_input("Nope"));

  FakeAudioBackend failing;
  add_capture(failing, 48000, 2);
  // Here the stream is built but refuses to start; the failed open must destroy it again.
  failing.start_error = "device busy";
  EXPECT_EQ(open_input_stream(failing, "").error(), AudioError::stream("device busy"));
  EXPECT_EQ(failing.last_stream(), nullptr);
}

TEST(Capture, StereoAt48kGivesOneFramePer960SampleFrames) {
  FakeAudioBackend fake;
  add_capture(fake, 48000, 2);
  auto mic = open_input_stream(fake, "test mic");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->device(), "Test Mic");
  EXPECT_EQ(mic->sample_rate(), 48000u);
  EXPECT_EQ(mic->channels(), 2u);
  auto* stream = fake.last_stream();
  // 960 stereo frames are 20 ms at 48 kHz, which become 320 mono samples at 16 kHz: one microphone
  // frame per delivery.
  std::vector<float> block(960 * 2);
  for (std::size_t i = 0; i < block.size(); ++i)
    block[i] = i % 2 ? 0.5f : 0.1f;  // mean 0.3
  int frames = 0;
  for (int i = 0; i < 50; ++i) {
    stream->capture(block_of(block, SampleFormat::f32));
    // Frames are picked up without waiting between deliveries; after the last delivery the loop
    // waits up to 200 ms for each late one.
    while (auto f = mic->recv_frame(i == 49 ? 200ms : 0ms)) {
      ++frames;
      EXPECT_NEAR(f->at(160), 0.3f, 1e-4);
    }
  }
  // The converter holds back a partial input chunk of at most 512 samples (under 4 frames).
  EXPECT_GE(frames, 46);
  // Fifty deliveries of 20 ms hold one second, so there cannot be more than 50 full frames.
  EXPECT_LE(frames, 50);
}

TEST(Capture, PeakLevelOfAFrame) {
  struct Case {
    float peak;
    float db;
  };
  // The last case would be -120 dB and shows the floor at -100.
  for (Case c :
       {Case{0.0f, -100.0f}, Case{1.0f, 0.0f}, Case{0.5f, -6.0206f}, Case{0.000001f, -100.0f}}) {
    std::vector<float> frame(320, 0.0f);
    // The peak is negative, so a level taken from the largest signed value instead of the
    // magnitude would fail.
    frame[7] = -c.peak;
    EXPECT_NEAR(peak_level_db(frame), c.db, 1e-3) << c.peak;
  }
  std::vector<float> with_nan(320, 0.25f);
  // The NaN must not hide the other samples: 20 x log10(0.25) is -12.0412.
  with_nan[3] = std::nanf("");
  EXPECT_NEAR(peak_level_db(with_nan), -12.0412f, 1e-3);
}

TEST(Capture, FullFrameChannelDropsFramesWhileTheLevelFollows) {
  FakeAudioBackend fake;
  add_capture(fake, 16000, 1);
  auto mic = open_input_stream(fake, "");
  ASSERT_TRUE(mic);
  // 300 frames: 256 fit, the rest are dropped; the last is quieter. Delivered a frame at
  // a time, waiting for each of the first 256 to be queued, so that the device's ring
  // (64 deliveries) never overflows.
  const std::vector<float> loud(320, 0.5f);
  const std::vector<float> quiet(320, 0.25f);
  for (std::size_t i = 0; i < 300; ++i) {
    fake.last_stream()->capture(block_of(i == 299 ? quiet : loud, SampleFormat::f32));
    // Delivery i must bring the queue to i + 1 frames. From i = 256 on the queue is full and its
    // size can no longer rise, so there is no wait; the remaining 44 deliveries fit in the
    // device's ring even if none has been read yet.
    if (i < kFrameChannelCapacity) {
      ASSERT_TRUE(eventually([&] { return mic->queued_frames() > i; }));
    }
  }
  EXPECT_EQ(mic->dropped_deliveries(), 0u);
  // The level of the quiet last frame shows that the converter has worked through all 300
  // deliveries, although that frame itself found no room. The counts below are steady from here
  // on.
  ASSERT_TRUE(eventually([&] { return std::abs(mic->level_db() + 12.0412f) < 1e-3; }));
  EXPECT_EQ(mic->queued_frames(), kFrameChannelCapacity);
  int received = 0;
  // The frames are already queued, so no wait is needed. All are loud because a full channel turns
  // away the new frame and keeps the old ones.
  while (auto f = mic->recv_frame(0ms)) {
    EXPECT_EQ(f->front(), 0.5f);
    ++received;
  }
  EXPECT_EQ(received, 256);
}

TEST(Capture, WithoutAConverterNoFrameEverArrivesAndTheEndIsSeenAtOnce) {
  FakeAudioBackend fake;
  // A rate of 0 passes open_capture, which checks the format but not the rate, so the open
  // succeeds and the capture ends afterwards.
  add_capture(fake, 0, 1);
  auto mic = open_input_stream(fake, "");
  ASSERT_TRUE(mic);
  ASSERT_TRUE(eventually([&] { return mic->capture_ended(); }));
  const auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i)
    EXPECT_FALSE(mic->recv_frame(250ms));
  // Five full time-outs would take 1250 ms. Staying under 100 ms shows that a closed, empty
  // channel answers without waiting for the deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 100ms);
}

TEST(Capture, ClosingStopsTheStreamAndTheSameDeviceOpensAgain) {
  FakeAudioBackend fake;
  add_capture(fake, 16000, 1);
  {
    auto mic = open_input_stream(fake, "");
    ASSERT_TRUE(mic);
    EXPECT_FALSE(mic->capture_ended());
    EXPECT_FALSE(mic->recv_frame(30ms));  // nothing delivered: a time-out
  }
  // Leaving the block destroyed the microphone, and its stream went with it.
  EXPECT_EQ(fake.last_stream(), nullptr);
  auto again = open_input_stream(fake, "");
  ASSERT_TRUE(again);
  // 320 samples at 16 kHz are exactly one frame, so a single delivery is enough to prove the
  // second open works.
  std::vector<float> one(320, 0.1f);
  fake.last_stream()->capture(block_of(one, SampleFormat::f32));
  EXPECT_TRUE(again->recv_frame(1s));
}

// A sound server that went away fails the stream: its first words are kept for the owner.
TEST(Capture, AFailedStreamKeepsTheDeviceLayersFirstWords) {
  FakeAudioBackend fake;
  add_capture(fake, 16000, 1);
  auto mic = open_input_stream(fake, "");
  ASSERT_TRUE(mic);
  EXPECT_EQ(mic->failure(), std::nullopt);
  fake.last_stream()->fail("Connection terminated");
  fake.last_stream()->fail("Bad state");
  EXPECT_EQ(mic->failure(), "Connection terminated");

  // The bed opens a second stream on the same device, and last_stream() now means that one. Its
  // failure must not touch the microphone's record.
  auto bed = open_bed_capture(fake, "", 1);
  ASSERT_TRUE(bed);
  EXPECT_EQ(bed->failure(), std::nullopt);
  // An empty text is stored as "unknown error", so a failed stream has something to report.
  fake.last_stream()->fail("");
  EXPECT_EQ(bed->failure(), "unknown error");
  EXPECT_EQ(mic->failure(), "Connection terminated");
}

TEST(BedCapture, KeepsTheNewestSecondsAtTheLimit) {
  FakeAudioBackend fake;
  add_capture(fake, 48000, 1, SampleFormat::f32, "Game Audio");
  // Zero seconds are treated as one, giving a limit of 48000 samples.
  EXPECT_EQ(open_bed_capture(fake, "", 0)->limit(), 48000u);
  auto bed = open_bed_capture(fake, "game", 1);
  ASSERT_TRUE(bed);
  EXPECT_EQ(bed->limit(), 48000u);
  EXPECT_EQ(bed->device(), "Game Audio");
  EXPECT_TRUE(bed_snapshot(*bed).empty());
  // This temporary bed closes at the end of the statement; the deliveries below are for `bed`.
  EXPECT_EQ(open_bed_capture(fake, "", 15)->limit(), 15u * 48000u);

  auto* stream = fake.last_stream();
  // 1.5 s in chunks of 4800 numbered samples (kept exact as floats).
  std::vector<float> chunk(4800);
  // Counting from 1 to 72000, all exactly representable in a float. With a limit of 48000 the
  // oldest 24000 must be gone, so the snapshot runs from 24001 (72001 - 48000) to 72000.
  float next = 1.0f;
  for (int c = 0; c < 15; ++c) {
    for (float& s : chunk)
      s = next++;
    stream->capture(block_of(chunk, SampleFormat::f32));
  }
  // Conversion runs on another thread, so the test waits until the very last sample has arrived
  // before it checks the size and the ends.
  ASSERT_TRUE(eventually([&] {
    auto s = bed_snapshot(*bed);
    return !s.empty() && s.back() == next - 1;
  }));
  auto snap = bed_snapshot(*bed);
  EXPECT_EQ(snap.size(), 48000u);
  EXPECT_EQ(snap.front(), next - 48000);
  EXPECT_EQ(snap.back(), next - 1);
  // Taking a snapshot leaves the buffer as it was, so a second one is equal.
  EXPECT_EQ(bed_snapshot(*bed), snap);
}

TEST(BedCapture, StereoAt44100IsDownmixedAndResampledAndANewBedStartsEmpty) {
  FakeAudioBackend fake;
  const std::string game = fake.add(Direction::capture, "Game", 44100, 2).id;
  fake.add(Direction::capture, "Other", 48000, 1);
  fake.set_default(Direction::capture, game);
  std::optional<BedCapture> bed;
  // Held in an optional so that the bed can be closed in the middle of the test.
  bed.emplace(std::move(*open_bed_capture(fake, "", 5)));
  std::vector<float> tenth(4410 * 2, 0.2f);
  for (int i = 0; i < 10; ++i) {
    fake.last_stream()->capture(block_of(tenth, SampleFormat::f32));
    std::this_thread::sleep_for(2ms);
  }
  // Ten tenths of a second at 44100 become about 48000 samples at 48 kHz. The bound is a little
  // lower because the converter may hold back a partial chunk.
  ASSERT_TRUE(eventually([&] { return bed_snapshot(*bed).size() > 47000; }));
  auto snap = bed_snapshot(*bed);
  EXPECT_LE(snap.size(), 48000u);
  // Both channels carry 0.2, so their mean is 0.2 as well; a sum would give 0.4. The middle sample
  // lies away from the edges of the resampled signal.
  EXPECT_NEAR(snap[snap.size() / 2], 0.2f, 1e-4);

  bed.reset();
  auto other = open_bed_capture(fake, "other", 5);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->device(), "Other");
  EXPECT_TRUE(bed_snapshot(*other).empty());
}

}  // namespace
}  // namespace kestrelon
