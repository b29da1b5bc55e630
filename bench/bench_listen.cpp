// Listening and clips: the microphone's conversion thread plus the voice-activity
// segmenter over a 60-second file at 48 kHz stereo (as the share of one core that
// real-time capture would take), exporting a 15-second clip as WAV and text (mixing
// and writing), and exporting it with its MP4 made by ffmpeg.
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "audio/capture_stream.hpp"
#include "audio/decode.hpp"
#include "audio/mic_input.hpp"
#include "audio/vad.hpp"
#include "core/wav.hpp"
#include "session/clips/clip_video.hpp"
#include "session/clips/clips.hpp"

namespace {

using namespace kestrelon;
using Steady = std::chrono::steady_clock;

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// Speech-like test sound: bursts of a gliding tone with noise, and pauses between them.
std::vector<float> speechlike(double seconds, std::uint32_t rate, std::uint16_t channels) {
  const std::size_t frames = static_cast<std::size_t>(seconds * rate);
  std::vector<float> out(frames * channels);
  std::uint32_t noise = 12345;
  for (std::size_t i = 0; i < frames; ++i) {
    const double t = static_cast<double>(i) / rate;
    const bool voiced = std::fmod(t, 3.0) < 1.8;
    noise = noise * 1664525u + 1013904223u;
    const double n = (static_cast<double>(noise >> 8) / 16777216.0 - 0.5) * 0.01;
    const double v = voiced ? 0.3 * std::sin(2 * M_PI * (180 + 40 * std::sin(t)) * t) : 0.0;
    for (std::uint16_t c = 0; c < channels; ++c)
      out[i * channels + c] = static_cast<float>(v + n);
  }
  return out;
}

void bench_capture_vad(const std::filesystem::path& dir) {
  const auto path = dir / "mic60.wav";
  {
    const auto bytes = write_wav(speechlike(60.0, 48000, 2), 48000, 2);
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
  }
  auto clip = decode_file(path);
  if (!clip) {
    std::printf("decode failed: %s\n", audio_error_display(clip.error()).c_str());
    return;
  }
  // Interleaved stereo at 48 kHz, delivered as the device would: 10 ms per callback.
  const std::vector<float>& stereo = clip->samples;

  const double cpu0 = cpu_seconds();
  const auto wall0 = Steady::now();
  CaptureRing ring(capture_ring_frames(48000), 2);
  auto [frame_tx, frame_rx] = FrameChannel::make(kFrameChannelCapacity);
  auto shared = std::make_shared<InputShared>();
  std::thread converter([&ring, tx = std::move(frame_tx), shared]() mutable {
    mic_resampler_thread(ring, std::move(tx), shared, 2, 48000);
  });
  std::size_t utterances = 0;
  std::atomic<std::size_t> frames{0};
  std::thread listener([&, rx = std::move(frame_rx)]() mutable {
    VoiceDetector detector;
    while (auto frame = rx.recv()) {
      ++frames;
      if (detector.voice_activity_detector(*frame)) ++utterances;
    }
  });
  {
    const std::size_t block = 480 * 2;
    for (std::size_t at = 0; at < stereo.size(); at += block) {
      // Faster than real time, but never so far ahead that frames would be dropped.
      while (at / (6 * kMicFrameSamples) > frames.load() + 128)
        std::this_thread::sleep_for(std::chrono::microseconds(100));
      const CaptureBlock b{SampleFormat::f32, stereo.data() + at,
                           std::min(block, stereo.size() - at)};
      while (!ring.write(b))
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ring.close();
  }
  converter.join();
  listener.join();
  const double cpu = cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(Steady::now() - wall0).count();
  const double seconds =
      static_cast<double>(clip->samples.size()) / clip->channels / clip->sample_rate;
  std::printf("capture+vad: %.1f s of audio, %zu frames, %zu utterances, %.3f s cpu, %.3f s wall\n",
              seconds, frames.load(), utterances, cpu, wall);
  std::printf("figure mic_capture_vad_core_pct %.3f pct\n", 100.0 * cpu / seconds);
}

std::vector<float> clip_line() {
  return speechlike(4.0, 24000, 1);
}
std::vector<float> clip_bed() {
  return speechlike(20.0, 48000, 1);
}

// A spoken 4 s line at 24 kHz over a 20 s bed, kept as the session keeps it.
ClipCandidate clip_candidate() {
  ClipCandidate c;
  c.activity_id = "bench";
  c.text = c.caption = "what a round, that was close";
  c.persona_id = "naturalist";
  c.persona_name = "The Naturalist";
  c.samples = clip_line();
  c.sample_rate = 24000;
  c.bed = clip_bed();
  return c;
}

ClipConfig clip_config(const std::filesystem::path& dir) {
  ClipConfig config;
  config.dir = dir / "clips";
  config.caption_link = "example.test";
  config.clip_seconds = 15;
  return config;
}

// The export without ffmpeg: mixing, the WAV and the text file.
void bench_mix(const std::filesystem::path& dir) {
  const ClipCandidate candidate = clip_candidate();
  const ClipConfig config = clip_config(dir);
  constexpr int kRounds = 15;
  std::vector<double> ms;
  for (int i = 0; i < kRounds; ++i) {
    const auto t0 = Steady::now();
    auto made = write_clip_files(config, candidate);
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    if (!made) {
      std::printf("clip export failed: %s\n", made.error().text().c_str());
      return;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("figure clip_mix_15s_ms %.2f ms\n", ms[kRounds / 2]);
}

// The whole export with Debian's ffmpeg, as the session runs it.
void bench_mp4(const std::filesystem::path& dir) {
  ClipConfig config = clip_config(dir);
  config.ffmpeg = resolve_ffmpeg("");
  if (!config.ffmpeg) {
    std::printf("ffmpeg not found: no figure clip_mp4_15s_s\n");
    return;
  }
  const auto t0 = Steady::now();
  auto made = write_clip_files(config, clip_candidate());
  const double s = std::chrono::duration<double>(Steady::now() - t0).count();
  if (!made || !made->video) {
    std::printf("mp4 failed: %s\n", made ? "no video" : made.error().text().c_str());
    return;
  }
  std::printf("figure clip_mp4_15s_s %.2f s\n", s);
}

}  // namespace

int main() {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("kestrelon-bench-listen-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  bench_capture_vad(dir);
  bench_mix(dir);
  bench_mp4(dir);
  std::error_code ignored;
  std::filesystem::remove_all(dir, ignored);
  return 0;
}
