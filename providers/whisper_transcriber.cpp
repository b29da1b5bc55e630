/*
 * Turns audio samples into text with a locally loaded whisper model. whisper_engine_new checks the
 * file, loads it and hands context and state to a WhisperEngine. A run pads the samples, decodes
 * under the engine's lock and copies the segment texts out before the lock goes, because the next
 * run reuses the same state; the texts are joined and cleaned after that. LocalWhisper::transcribe
 * wraps this blocking path in a job for the pool and turns exceptions from it into error results.
 */
#include "providers/whisper_transcriber.hpp"

#include <algorithm>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <whisper.h>

#include "core/blocking_pool.hpp"
#include "core/json.hpp"
#include "core/prompt.hpp"
#include "providers/whisper_model_file.hpp"

namespace kestrelon {
namespace {

constexpr std::string_view kInitialPrompt =
    "Short excited gamer callouts: got him, oh nice, he's low, let's go.";
constexpr std::size_t kMinSamples = 16000;  // one second at 16 kHz

void discard_log(ggml_log_level, const char*, void*) {}

// The callbacks are process-wide, so they are installed once however many engines are created,
// even when several threads create one at the same time.
void silence_engine_logs() {
  static std::once_flag once;
  // whisper_log_set installs the callback for ggml too; set ggml's again so that
  // neither depends on the other's behaviour.
  std::call_once(once, [] {
    whisper_log_set(discard_log, nullptr);
    ggml_log_set(discard_log, nullptr);
  });
}

// The engine reports a failed run only as a code; these are its meanings.
std::string run_failure_name(int code) {
  switch (code) {
    case -1:
      return "failed to allocate the decoding state";
    case -2:
      return "failed to compute the log mel spectrogram";
    case -3:
      return "failed to detect the language";
    case -4:
      return "too many decoders requested";
    case -5:
      return "audio context larger than the model's";
    case -6:
      return "failed to encode";
    case -7:
      return "failed to allocate the self-attention cache";
    case -8:
    case -9:
      return "failed to decode";
    default:
      return fmt::format("failed with code {}", code);
  }
}

}  // namespace

// Owns the context and the state from construction on. Copying is disabled because two owners
// would free both pointers twice.
class WhisperEngine {
 public:
  WhisperEngine(whisper_context* context, whisper_state* state, std::int32_t n_threads)
      : context_(context), state_(state), n_threads_(n_threads) {}
  // The state goes before the context it was created from.
  ~WhisperEngine() {
    whisper_free_state(state_);
    whisper_free(context_);
  }
  WhisperEngine(const WhisperEngine&) = delete;
  WhisperEngine& operator=(const WhisperEngine&) = delete;

  ProviderResult<std::string> run(std::span<const float> samples);
  std::int32_t n_threads() const { return n_threads_; }

 private:
  whisper_context* const context_;
  whisper_state* const state_;  // guarded by mutex_
  const std::int32_t n_threads_;
  std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
};

ProviderResult<std::string> WhisperEngine::run(std::span<const float> input) {
  // The input is a read-only view, so padding needs a copy: 4000 samples become 16000, the last
  // 12000 of them silent.
  std::vector<float> samples(input.begin(), input.end());
  if (samples.size() < kMinSamples) samples.resize(kMinSamples, 0.0f);

  whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
  params.greedy.best_of = 1;
  params.n_threads = n_threads_;
  params.language = "en";
  // Runs share one state; without this, text from an earlier run could serve as prompt for the
  // next.
  params.no_context = true;
  params.no_timestamps = true;
  params.single_segment = true;
  params.print_special = false;
  params.print_progress = false;
  params.print_realtime = false;
  params.print_timestamps = false;
  params.suppress_blank = true;
  params.suppress_nst = true;
  // The library expects a zero-terminated string; data() gives one because the view covers a whole
  // literal.
  params.initial_prompt = kInitialPrompt.data();

  std::vector<std::string> segments;
  {
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(ProviderError::protocol("whisper state poisoned"));
    // Stays set when the run below throws: the state may then be half written.
    poisoned_ = true;
    const int code = whisper_full_with_state(context_, state_, params, samples.data(),
                                             static_cast<int>(samples.size()));
    // An error code is an ordinary return, not an exception, so the engine stays usable for the
    // next run.
    if (code != 0) {
      poisoned_ = false;
      return std::unexpected(
          ProviderError::protocol(fmt::format("whisper: {}", run_failure_name(code))));
    }
    const int n = whisper_full_n_segments_from_state(state_);
    for (int i = 0; i < n; ++i) {
      const char* text = whisper_full_get_segment_text_from_state(state_, i);
      if (text != nullptr) segments.push_back(json::repair_utf8(text));
    }
    // Cleared only once the texts are out: an exception while copying them, such as a failed
    // allocation, leaves the engine poisoned too.
    poisoned_ = false;
  }
  return join_whisper_segments(segments);
}

// Each kept text is followed by a space and the final trim removes the last one; blank segments
// are skipped, so they leave no double space.
std::string join_whisper_segments(std::span<const std::string> segments) {
  std::string joined;
  for (const std::string& segment : segments) {
    const std::string_view text = trim_unicode_white(segment);
    if (text.empty()) continue;
    joined.append(text);
    joined.push_back(' ');
  }
  std::string result(trim_unicode_white(joined));
  // Only the first character decides: a leading note takes the speech after it along, while a note
  // further back stays in the text.
  if (result.starts_with('(') || result.starts_with('[')) return {};
  return result;
}

std::int32_t whisper_thread_count(unsigned logical_processors) {
  // std::thread::hardware_concurrency returns 0 when the number is not known.
  if (logical_processors == 0) return 4;
  return static_cast<std::int32_t>(std::clamp(logical_processors, 2u, 8u));
}

std::int32_t whisper_engine_threads(const WhisperEngine& engine) {
  return engine.n_threads();
}

ProviderResult<std::shared_ptr<WhisperEngine>> whisper_engine_new(
    const std::filesystem::path& model, std::int32_t n_threads) {
  std::error_code ec;
  // The error_code overload does not throw: a missing path, a directory and a failed status query
  // all end in this message.
  if (!std::filesystem::is_regular_file(model, ec)) {
    return std::unexpected(
        ProviderError::protocol(fmt::format("model not found: {}", model.string())));
  }
  if (auto checked = check_whisper_model_file(model); !checked) {
    return std::unexpected(
        ProviderError::protocol(fmt::format("loading whisper model: {}", checked.error())));
  }
  // Done before the load, so that the library's messages about it are discarded too.
  silence_engine_logs();

  whisper_context_params cparams = whisper_context_default_params();
  cparams.use_gpu = false;
  cparams.flash_attn = false;
  cparams.dtw_token_timestamps = false;
  // Loads the context without a state of its own, since runs use the separate one created next.
  whisper_context* context = whisper_init_from_file_with_params_no_state(model.c_str(), cparams);
  if (context == nullptr) {
    return std::unexpected(ProviderError::protocol("loading whisper model: failed to load model"));
  }
  whisper_state* state = whisper_init_state(context);
  if (state == nullptr) {
    // No WhisperEngine owns the context yet, so it has to be freed here.
    whisper_free(context);
    return std::unexpected(
        ProviderError::protocol("whisper state: failed to allocate the decoding state"));
  }
  // A negative count is treated like 0.
  if (n_threads <= 0) n_threads = whisper_thread_count(std::thread::hardware_concurrency());
  return std::make_shared<WhisperEngine>(context, state, n_threads);
}

ProviderResult<std::string> local_whisper_run(WhisperEngine& engine,
                                              std::span<const float> samples) {
  return engine.run(samples);
}

LocalWhisper::LocalWhisper(std::shared_ptr<WhisperEngine> engine, BlockingPool& pool)
    : engine_(std::move(engine)), pool_(pool) {}

Task<ProviderResult<std::string>> LocalWhisper::transcribe(std::span<const float> samples) {
  // The run keeps its own reference and copy: it may outlive this call's caller.
  auto run = [engine = engine_, copy = std::vector<float>(samples.begin(), samples.end())] {
    return local_whisper_run(*engine, copy);
  };
  // Failures reach the caller as a result, not as an exception; the message of a std::exception is
  // kept.
  try {
    co_return co_await pool_.run(std::move(run));
  } catch (const std::exception& e) {
    co_return std::unexpected(ProviderError::protocol(e.what()));
  } catch (...) {
    co_return std::unexpected(ProviderError::protocol("the recognition task ended abnormally"));
  }
}

ProviderResult<std::shared_ptr<LocalWhisper>> local_whisper_new(const std::filesystem::path& model,
                                                                BlockingPool& pool,
                                                                std::int32_t n_threads) {
  auto engine = whisper_engine_new(model, n_threads);
  if (!engine) return std::unexpected(std::move(engine.error()));
  return std::make_shared<LocalWhisper>(std::move(*engine), pool);
}

}  // namespace kestrelon
