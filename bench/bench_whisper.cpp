// The local transcriber on a model file of the base size: its load time, and the real-time
// factor of recognising a few seconds of 16 kHz speech made with espeak-ng (a tone when
// espeak-ng or sox is missing). No real model can be had here, so the weights are random
// (with the generator's shaped output head); the encoder, which dominates the cost, does
// the real model's amount of work.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "audio/decode.hpp"
#include "providers/whisper_transcriber.hpp"
#include "testing/temp_dir.hpp"
#include "testing/whisper_model.hpp"

namespace {

using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

std::vector<float> speech_16k(const kestrelon::testing::TempDir& dir) {
  const auto raw = (dir / "speech.wav").string();
  const auto wav = (dir / "speech16k.wav").string();
  const std::string make = "espeak-ng -v en-us -s 160 -w '" + raw +
                           "' 'Nice shot, that was a clean headshot from across the map.'"
                           " && sox '" +
                           raw + "' -r 16000 -c 1 -b 16 '" + wav + "'";
  if (std::system(make.c_str()) == 0) {
    if (auto clip = kestrelon::decode_file(wav); clip && clip->channels == 1) {
      return clip->samples;
    }
  }
  std::vector<float> tone(16000 * 3);
  for (std::size_t i = 0; i < tone.size(); ++i) {
    tone[i] = 0.3f * static_cast<float>(std::sin(2 * M_PI * 220.0 * i / 16000.0));
  }
  return tone;
}

}  // namespace

int main() {
  kestrelon::testing::TempDir dir("kestrelon-bench-whisper");
  const auto model = dir / "ggml-base-shaped.bin";
  kestrelon::testing::write_whisper_model(model, kestrelon::testing::whisper_base_shape());
  const auto samples = speech_16k(dir);
  const double seconds = static_cast<double>(samples.size()) / 16000.0;

  double best_load = 1e30;
  std::shared_ptr<kestrelon::WhisperEngine> engine;
  for (int i = 0; i < 3; ++i) {
    engine.reset();
    const auto t0 = Clock::now();
    auto e = kestrelon::whisper_engine_new(model);
    const double ms = ms_since(t0);
    if (!e) {
      std::printf("model load failed\n");
      return 1;
    }
    engine = *e;
    best_load = std::min(best_load, ms);
  }

  double best_run = 1e30;
  for (int i = 0; i < 3; ++i) {
    const auto t0 = Clock::now();
    auto text = kestrelon::local_whisper_run(*engine, samples);
    const double ms = ms_since(t0);
    if (!text) {
      std::printf("recognition failed\n");
      return 1;
    }
    best_run = std::min(best_run, ms);
  }
  std::printf("%.2f s of audio, %d threads: %.1f ms per run\n", seconds,
              kestrelon::whisper_engine_threads(*engine), best_run);
  std::printf("figure whisper_realtime_factor %.3f ratio\n", best_run / 1000.0 / seconds);
  std::printf("figure whisper_load_ms %.1f ms\n", best_load);
  return 0;
}
