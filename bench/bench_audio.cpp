// The audio engine's costs: our resampler beside the quick cubic of libsoxr on the same
// input in the same run, the render callback for one 960-frame period, the capture
// callback handing over one 10 ms period (with the allocations it makes counted), and
// decoding a 3-second MP3 stinger (made at run time with sox and lame).
#include <soxr.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numbers>
#include <string>
#include <vector>

#include <atomic>
#include <thread>

#include "audio/decode.hpp"
#include "audio/mic_input.hpp"
#include "audio/output.hpp"
#include "audio/resample.hpp"
#include "testing/audio_fake_device.hpp"
#include "testing/counting_allocator.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kestrelon;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// Makes a mono 440 Hz sine at half of full scale. The rate only sets the step between samples, so
// n must be seconds times rate: 60 s at 24000 gives 1,440,000 samples.
std::vector<float> tone(std::size_t n, std::uint32_t rate) {
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<float>(0.5 * std::sin(2 * std::numbers::pi * 440.0 * i / rate));
  return v;
}

// Speech arrives in pieces; both converters get the same 100 ms pieces.
constexpr double kSecondsOfAudio = 60.0;

// Times one whole conversion, flush included, in pieces of a tenth of a second. The resampler is
// made before the clock starts, as in soxr_quick, so neither side is charged for its setup.
double ours(std::uint32_t from, std::uint32_t to, const std::vector<float>& in, std::size_t& sink) {
  const std::size_t piece = from / 10;
  auto r = *new_resampler(from, to);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < in.size(); at += piece) {
    // The min shortens the last piece when the input is not a whole number of pieces; without it
    // subspan would reach past the end.
    auto out = *resampler_process(r, std::span(in).subspan(at, std::min(piece, in.size() - at)));
    sink += out.size();
  }
  sink += resampler_flush(r)->size();
  return seconds_since(start);
}

double soxr_quick(std::uint32_t from, std::uint32_t to, const std::vector<float>& in,
                  std::size_t& sink) {
  const std::size_t piece = from / 10;
  soxr_error_t err = nullptr;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
  const soxr_quality_spec_t q = soxr_quality_spec(SOXR_QQ, 0);
  soxr_t s = soxr_create(from, to, 1, &err, &io, &q, nullptr);
  if (err) {
    std::printf("soxr: %s\n", err);
    return 0;
  }
  // Room for one piece after conversion plus 1024 spare samples. Multiplying before dividing keeps
  // the integer result exact: 4410 * 48000 / 44100 = 4800, so 5824 in all.
  std::vector<float> out(piece * to / from + 1024);
  const auto start = Clock::now();
  for (std::size_t at = 0; at < in.size(); at += piece) {
    std::size_t idone = 0, odone = 0;
    const std::size_t n = std::min(piece, in.size() - at);
    soxr_process(s, in.data() + at, n, &idone, out.data(), out.size(), &odone);
    sink += odone;
  }
  std::size_t odone = 0;
  // A null input tells soxr that the input has ended, and it hands out the tail it still holds.
  // This stays inside the timed part because ours() times its flush too.
  soxr_process(s, nullptr, 0, nullptr, out.data(), out.size(), &odone);
  sink += odone;
  const double t = seconds_since(start);
  soxr_delete(s);
  return t;
}

// Takes its own copy, so sorting leaves the caller's list alone. The list must not be empty. An
// even count gives the upper of the two middle values: index 15 of 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  std::size_t sink = 0;
  // slowest_x starts far above any real speed, so the first rate pair replaces it.
  double ours_total = 0, soxr_total = 0, slowest_x = 1e300;
  for (const auto& [from, to] : {std::pair{24000u, 48000u}, std::pair{44100u, 48000u}}) {
    const std::vector<float> in = tone(static_cast<std::size_t>(kSecondsOfAudio * from), from);
    std::vector<double> a, b;
    // The two converters alternate within each repetition, so a slow spell of the machine tends to
    // touch both.
    for (int rep = 0; rep < 5; ++rep) {
      a.push_back(ours(from, to, in, sink));
      b.push_back(soxr_quick(from, to, in, sink));
    }
    const double t_ours = median(a), t_soxr = median(b);
    ours_total += t_ours;
    soxr_total += t_soxr;
    // Seconds of audio converted per second of work: 60 s done in 30 ms is 2000 x.
    const double x = kSecondsOfAudio / t_ours;
    slowest_x = std::min(slowest_x, x);
    std::printf("resampler %u->%u: ours %.2f ms, soxr quick %.2f ms per %g s of audio\n", from, to,
                t_ours * 1e3, t_soxr * 1e3, kSecondsOfAudio);
    // The integer division shortens the rates in the figure's name, so 44100 becomes 44k.
    std::printf("figure resampler_%uk_%uk_realtime_x %.0f x\n", from / 1000, to / 1000, x);
  }
  // A ratio of summed times, so the slower rate pair weighs more; below 1 means ours took less
  // time.
  std::printf("figure resampler_vs_soxr_ratio %.3f ratio\n", ours_total / soxr_total);
  std::printf("figure resampler_realtime_x %.0f x\n", slowest_x);

  // The render callback: a stereo 48 kHz ring filled ahead, drained one period at a time.
  {
    // Counted in samples, not frames: 960 stereo frames are 1920 floats, or 20 ms at 48 kHz.
    constexpr std::size_t kPeriod = 960 * 2;
    OutputShared shared(ring_capacity(8.0f, 48000, 2));
    std::vector<float> block(shared.ring.capacity(), 0.25f);
    std::vector<float> buffer(kPeriod);
    std::vector<double> per_period;
    for (int rep = 0; rep < 30; ++rep) {
      shared.ring.push(block);
      const std::size_t periods = shared.ring.capacity() / kPeriod;
      const auto start = Clock::now();
      for (std::size_t p = 0; p < periods; ++p)
        output_callback(shared, buffer);
      // One callback is very short, so a whole drain is timed and divided by its periods; the
      // median is then taken over 30 such averages.
      per_period.push_back(seconds_since(start) / static_cast<double>(periods));
      // The factor keeps a quiet sample from being cut to zero by the cast: 0.25 * 4 adds 1.
      sink += static_cast<std::size_t>(buffer[7] * 4);
    }
    std::printf("figure render_callback_us %.3f us\n", median(per_period) * 1e6);
  }

  // The capture callback of the microphone on a 48 kHz stereo 16-bit device: one 10 ms
  // delivery converted and handed to the converter thread, which runs as it would.
  {
    kestrelon::testing::FakeAudioBackend fake;
    AudioDevice& d = fake.add(Direction::capture, "Bench Mic", 48000, 2);
    // The format is set before the stream is opened and matches the block delivered below.
    d.config->format = SampleFormat::i16;
    fake.set_default(Direction::capture, d.id);
    auto mic = open_input_stream(fake, "");
    if (!mic) {
      std::printf("capture: %s\n", audio_error_display(mic.error()).c_str());
      return 1;
    }
    auto* stream = fake.last_stream();
    std::vector<std::int16_t> period(480 * 2);
    // i / 2 gives the left and right samples of a frame the same value.
    for (std::size_t i = 0; i < period.size(); ++i)
      period[i] = static_cast<std::int16_t>(8000 * std::sin(0.05 * static_cast<double>(i / 2)));
    // The block points into period, which must outlive the loop; its size counts samples, 960 for
    // 480 stereo frames.
    const CaptureBlock block{SampleFormat::i16, period.data(), period.size()};
    std::vector<double> per_call;
    per_call.reserve(2000);
    std::size_t counted = 0;
    for (int rep = 0; rep < 2000; ++rep) {
      double t = 0;
      {
        // The counter's scope holds just the clock reads and the capture call, so growing per_call
        // or receiving frames is not charged to the callback.
        kestrelon::testing::CountAllocations during;
        const auto start = Clock::now();
        stream->capture(block);
        t = seconds_since(start);
        counted += during.count();
      }
      per_call.push_back(t);
      // A zero timeout takes the frames that are ready without waiting for more, outside the timed
      // part.
      while (auto frame = mic->recv_frame(std::chrono::milliseconds(0)))
        sink += frame->size();
      // Let the converter take the period before the next one, as the device would.
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("capture callback: %zu allocations in 2000 periods, %llu dropped\n", counted,
                static_cast<unsigned long long>(mic->dropped_deliveries()));
    std::printf("figure capture_callback_us %.3f us\n", median(per_call) * 1e6);
    std::printf("figure capture_callback_allocations %zu count\n", counted);
  }

  // A 3-second MP3 stinger.
  {
    kestrelon::testing::TempDir dir("kestrelon-bench");
    const auto wav = dir / "stinger.wav";
    const auto mp3 = dir / "stinger.mp3";
    // lame runs only if sox succeeded. A failure of either skips this figure, and the program
    // still ends with 0.
    if (!kestrelon::testing::run_program({"sox", "-D", "-n", "-r", "44100", "-c", "1", "-b", "16",
                                          wav.string(), "synth", "3", "sine", "300-900", "vol",
                                          "0.5"}) ||
        !kestrelon::testing::run_program({"lame", "--quiet", wav.string(), mp3.string()})) {
      std::printf("mp3 decoding: sox or lame missing, no figure\n");
    } else {
      // Read once before the loop, so the decode times hold no file access.
      const std::string bytes = kestrelon::testing::read_file(mp3);
      std::vector<double> times;
      for (int rep = 0; rep < 20; ++rep) {
        const auto start = Clock::now();
        auto clip = decode_bytes(bytes, "mp3");
        times.push_back(seconds_since(start));
        sink += clip ? clip->samples.size() : 0;
      }
      std::printf("figure mp3_decode_3s_ms %.2f ms\n", median(times) * 1e3);
    }
  }
  // Printing the sum gives the results a visible use, so the optimizer cannot discard the work
  // that made them.
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
