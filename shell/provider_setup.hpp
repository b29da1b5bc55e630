// Provider set-up: the writer, speaker, transcriber, OBS password, viewer queue and clip
// configuration of the session, built from its settings and the stored keys.
//
// One table per role maps each tier kind to its constructor (kWriterMakers,
// kSpeakerMakers, kTranscriberMakers), so the program, the harness and the UI commands
// all build a provider one way. A role whose key is missing stays empty, silently; a key
// holding control characters is refused (logged by kind, never by value) rather than put
// into a request header.
//
// build_providers runs at start and after every change that affects a provider, a read
// of the keyring that changed what it knows included (follow_key_changes). Runs are
// serialised by one mutex. Until the keyring has answered its first read, a run is never
// made on the caller's thread (the window's, or one of the runtime's): it is handed to the
// key lane, where it waits for that answer, and requests made meanwhile are served by that
// one run; until it has installed the writer and the speaker, the session refuses a line
// because the keys are still being read, not because no key is stored. A role left empty
// because the keyring could not tell whether its key is stored (locked, silent, refusing)
// is refused with those words (key_unread_text), never as one that is not configured. The local
// whisper model is never loaded on the caller's thread: when the transcriber needs a model that is
// not loaded yet, that step goes to the session's blocking pool, and its result is installed only
// while no later run has started. Loaded models are cached by path, size and modification time, so
// a settings change does not load the same file again.
//
// Thread safety: ProviderSetup may be used from any thread; its table functions are
// pure apart from reading the key store and the environment.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/product.hpp"
#include "core/settings.hpp"
#include "core/tiers.hpp"
#include "providers/provider.hpp"
#include "session/clip_config.hpp"
#include "shell/data_folder.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/speech_model/model_source.hpp"

namespace kestrelon {

class BlockingPool;
class Session;
class ViewerQueue;
class WhisperEngine;

inline constexpr std::string_view kAutoElevenLabsModel = "eleven_flash_v2_5";
inline constexpr std::string_view kAutoCartesiaModel = "sonic-3.6";
inline constexpr std::string_view kCartesiaApiVersion = "2026-08-14";
inline constexpr std::string_view kCartesiaSttLanguage = "en";
inline constexpr std::string_view kLocalModelFile = "ggml-base.en.bin";
// In the data folder: the last ffmpeg probe's answer and the program file it was for.
inline constexpr std::string_view kFfmpegProbeFile = "ffmpeg_probe.json";
inline constexpr std::uint32_t kMinClipSeconds = 5;

// Where each service is reached. The defaults are the services' own; the harness and
// the tests point them at loopback fakes.
struct ProviderEndpoints {
  // Empty: relay_base_url() at the time of the build.
  std::string hosted;
  std::string anthropic = "https://api.anthropic.com";
  std::string cartesia_ws = "wss://api.cartesia.ai/tts/websocket";
  std::string cartesia_bytes = "https://api.cartesia.ai/tts/bytes";
  std::string elevenlabs = "wss://api.elevenlabs.io";
  std::string cartesia_stt = "https://api.cartesia.ai";
  std::string openai_stt = "https://api.openai.com";
  std::string elevenlabs_stt = "https://api.elevenlabs.io";
  // The local speech model's download.
  ModelSource stt_model{};
};

// The hosted service's base URL: the endpoints' when they name one (the harness and the
// tests), else relay_base_url(); without trailing "/".
std::string hosted_base_url(const ProviderEndpoints& endpoints);

// The endpoints of a service family at one base URL (http[s]://host:port), as the
// loopback fakes serve them: the speech sockets on the ws[s] form of the same base.
ProviderEndpoints endpoints_at(std::string_view base_url);

// Loaded whisper engines by model file, path, size and modification time. Thread-safe.
class WhisperCache {
 public:
  struct Key {
    std::filesystem::path path;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Key&) const = default;
  };
  // The key of the file as it is now; absent when it cannot be examined.
  static std::optional<Key> key_of(const std::filesystem::path& model);

  std::shared_ptr<WhisperEngine> find(const Key& key) const;
  // Loads the file (blocking) unless the same file is loaded already; keeps only the
  // latest file's engine.
  ProviderResult<std::shared_ptr<WhisperEngine>> load(const Key& key);
  std::uint64_t loads() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Key> key_;
  std::shared_ptr<WhisperEngine> engine_;
  std::uint64_t loads_ = 0;
};

// The ffmpeg probe's answer by the program file it found: probing runs ffmpeg, which
// takes longer than the rest of a rebuild (and than the rest of the program's start), so
// it runs again only when the setting or the file changes. With a file to remember it in,
// the answer outlives the run: the next start reads it instead of running ffmpeg.
// Thread-safe.
class FfmpegCache {
 public:
  FfmpegCache() = default;
  // `memory`: where the answer is kept between runs (absent: only in this run).
  explicit FfmpegCache(std::optional<std::filesystem::path> memory);

  // resolve_ffmpeg of the setting, from the cache when the same file was probed.
  std::optional<std::filesystem::path> resolve(std::string_view setting);
  std::uint64_t probes() const;

 private:
  struct Key {
    std::string setting;
    std::filesystem::path file;
    std::uintmax_t size = 0;
    std::int64_t mtime_ns = 0;
    bool operator==(const Key&) const = default;
  };
  // The remembered file's text for a key and the probe's answer.
  static std::string memory_text(const Key& key, bool works);
  std::optional<bool> remembered(const Key& key) const;
  void remember(const Key& key, bool works) const;

  std::optional<std::filesystem::path> memory_;
  mutable std::mutex mutex_;
  std::optional<Key> key_;
  std::optional<std::filesystem::path> found_;
  std::uint64_t probes_ = 0;
};

// What a constructor reads.
struct ProviderContext {
  const KeyStore& keys;
  const ProviderEndpoints& endpoints;
  const DataFolder& folder;
  BlockingPool& pool;
  WhisperCache& whisper;
};

// A provider key as a constructor uses it: read_key's value, or absent when missing or
// when it holds control characters (then a warning names the kind).
std::optional<std::string> provider_key(const KeyStore& keys, KeyKind kind);

using WriterMaker = std::shared_ptr<Writer> (*)(const ProviderContext&, const WriterTier&);
using SpeakerMaker = std::shared_ptr<Speaker> (*)(const ProviderContext&, const SpeakerTier&);
using TranscriberMaker = std::shared_ptr<Transcriber> (*)(const ProviderContext&);

// Indexed by the tier kind.
extern const std::array<WriterMaker, 2> kWriterMakers;
extern const std::array<SpeakerMaker, 3> kSpeakerMakers;
// Indexed by SttTier; `auto` tries local, Cartesia, OpenAI, ElevenLabs in this order.
extern const std::array<TranscriberMaker, 5> kTranscriberMakers;

std::shared_ptr<Writer> make_writer(const ProviderContext& context, const WriterTier& tier);
std::shared_ptr<Speaker> make_speaker(const ProviderContext& context, const SpeakerTier& tier);
// May load the local model: blocking, call it off the runtime's and the main thread.
std::shared_ptr<Transcriber> make_transcriber(const ProviderContext& context, SttTier tier);

std::shared_ptr<Transcriber> cartesia_transcriber(const ProviderContext& context);
std::shared_ptr<Transcriber> openai_transcriber(const ProviderContext& context);
std::shared_ptr<Transcriber> elevenlabs_transcriber(const ProviderContext& context);
// Logs WARN "local whisper unavailable" with the error when the model cannot be loaded.
std::shared_ptr<Transcriber> load_local_whisper(const ProviderContext& context);

// The speaker tier that the automatic choice wants for the keys at hand.
SpeakerTier auto_speaker_tier(const KeyStore& keys);

// The key that each tier is built with, indexed by the tier kind.
extern const std::array<KeyKind, 2> kWriterKeys;
extern const std::array<KeyKind, 3> kSpeakerKeys;

// What a line or an audition whose role needs the key of `kind` is told while the keyring
// cannot tell whether that key is stored: why, in plain words, and what to do. Empty when
// the key is known (present or absent).
std::string key_unread_text(const KeySnapshot& known, KeyKind kind);

// Absent when there is no data folder. Without a cache ffmpeg is probed every time.
std::optional<ClipConfig> build_clip_config(const DataFolder& folder,
                                            const SessionSettings& settings,
                                            FfmpegCache* ffmpeg = nullptr);

class ProviderSetup : public std::enable_shared_from_this<ProviderSetup> {
 public:
  // `key_lane`: where a run waits for the keyring's first answer (absent: on the caller's
  // thread).
  static std::shared_ptr<ProviderSetup> create(KeyStore keys, DataFolder folder,
                                               ProviderEndpoints endpoints = {},
                                               std::shared_ptr<BlockingPool> key_lane = nullptr);

  // Builds every role and installs it into the session. The returned future is ready
  // once the transcriber is installed (at once unless a model had to be loaded, or the
  // run waits on the key lane for the keyring's first answer).
  std::shared_future<void> build_providers(const std::shared_ptr<Session>& session);
  // From now on, every refresh or unlock of the key store that changes what it knows
  // rebuilds the session's providers, as a stored key does.
  void follow_key_changes(const std::shared_ptr<Session>& session);

  const KeyStore& keys() const { return keys_; }
  const DataFolder& folder() const { return folder_; }
  const ProviderEndpoints& endpoints() const { return endpoints_; }
  WhisperCache& whisper() { return whisper_; }
  FfmpegCache& ffmpeg() { return ffmpeg_; }
  // A context for building single providers on the given pool (commands).
  ProviderContext context(BlockingPool& pool) {
    return {keys_, endpoints_, folder_, pool, whisper_};
  }

 private:
  ProviderSetup(KeyStore keys, DataFolder folder, ProviderEndpoints endpoints,
                std::shared_ptr<BlockingPool> key_lane);
  // The run itself, on whatever thread calls it.
  std::shared_future<void> build_now(const std::shared_ptr<Session>& session);
  // Step 6 and its installation, on whatever thread runs it.
  void install_transcriber(const std::shared_ptr<Session>& session, SttTier tier,
                           std::uint64_t generation);

  KeyStore keys_;
  DataFolder folder_;
  ProviderEndpoints endpoints_;
  WhisperCache whisper_;
  FfmpegCache ffmpeg_;
  std::shared_ptr<BlockingPool> key_lane_;
  // A run handed to the key lane has not begun yet: later requests are served by it.
  std::atomic<bool> run_waiting_{false};
  std::mutex build_mutex_;
  std::uint64_t generation_ = 0;  // under build_mutex_
};

}  // namespace kestrelon
