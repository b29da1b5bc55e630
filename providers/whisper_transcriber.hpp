// The local speech recogniser: whisper.cpp on the CPU, so that the microphone works
// without a key or a network.
//
// WhisperEngine owns one loaded model and the one decoding state that every run uses.
// local_whisper_run is blocking and serialises the runs of one engine through the
// state's lock; a run that ends abnormally while holding it poisons the engine, and
// every later run fails until a new engine is made. LocalWhisper is the Transcriber in
// front of it: transcribe() copies the samples and waits for the run on the blocking
// pool, never on the asynchronous runtime's threads.
//
// Thread safety: an engine and a LocalWhisper may be used from any number of threads
// and tasks at once. The engine is released when the last reference goes, which may
// be a run still in progress on the blocking pool.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "providers/provider.hpp"
#include "providers/provider_error.hpp"

namespace kestrelon {

class BlockingPool;
class WhisperEngine;

// Loads the model with the GPU off and creates its decoding state. The engine's own
// log output is discarded for the whole process from the first call on. Runs use
// n_threads threads; 0 takes whisper_thread_count of this machine.
ProviderResult<std::shared_ptr<WhisperEngine>> whisper_engine_new(
    const std::filesystem::path& model, std::int32_t n_threads = 0);

// Recognises 16 kHz mono samples (padded with silence to one second), greedy and in
// English with the gamer-callout prompt. Blocking.
ProviderResult<std::string> local_whisper_run(WhisperEngine& engine,
                                              std::span<const float> samples);

// Threads per run for a machine that reports the given number of logical processors.
std::int32_t whisper_thread_count(unsigned logical_processors);
std::int32_t whisper_engine_threads(const WhisperEngine& engine);

// Joins the trimmed segment texts with single spaces; a result that opens with "(" or
// "[" is a note about the audio (such as silence or music), not speech, and yields "".
std::string join_whisper_segments(std::span<const std::string> segments);

class LocalWhisper final : public Transcriber {
 public:
  // The pool must outlive every transcribe() in progress.
  LocalWhisper(std::shared_ptr<WhisperEngine> engine, BlockingPool& pool);

  std::string_view name() const override { return "local"; }
  Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) override;

 private:
  std::shared_ptr<WhisperEngine> engine_;
  BlockingPool& pool_;
};

// Creates the engine from the model file (for instance models/ggml-base.en.bin in the
// data folder) and the transcriber in front of it.
ProviderResult<std::shared_ptr<LocalWhisper>> local_whisper_new(const std::filesystem::path& model,
                                                                BlockingPool& pool,
                                                                std::int32_t n_threads = 0);

}  // namespace kestrelon
