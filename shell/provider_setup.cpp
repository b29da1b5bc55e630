/*
 * Turns the stored keys, the settings and the endpoints into the session's providers (writer,
 * speaker, transcriber, viewer queue) and its clip configuration, and does so again when the key
 * store reports a change. build_providers runs build_now on the caller's thread or, while a key
 * lane exists and the keyring has not been read, queues one run there. build_now picks makers from
 * tables indexed by the tier; a maker without its key or with a failed constructor returns
 * nullptr, which leaves the role empty. Runs hold build_mutex_ and are numbered by generation_, so
 * a slow model load overtaken by a later run is dropped. Two caches, for the whisper model and the
 * ffmpeg probe, recognise an unchanged file by path, size and modification time.
 */
#include "shell/provider_setup.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/blocking_pool.hpp"
#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"
#include "net/url.hpp"
#include "providers/anthropic_writer.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/cloud_transcribers.hpp"
#include "providers/elevenlabs.hpp"
#include "providers/hosted_messages.hpp"
#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "providers/viewer_queue.hpp"
#include "providers/whisper_transcriber.hpp"
#include "session/clips/clip_video.hpp"
#include "session/clips/clips.hpp"
#include "session/session.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A constructor that throws (a client whose trust store cannot be built) leaves its role
// empty.
template <class T, class F>
std::shared_ptr<T> built(std::string_view what, F&& make) {
  try {
    // The maker runs inside the try, so whatever its lambda does is covered; a key read before
    // built() is called is not. Only exceptions derived from std::exception end as an empty role,
    // others pass through.
    return std::forward<F>(make)();
  } catch (const std::exception& e) {
    shell_log().warn("provider not built provider={} error={}", what, e.what());
    return nullptr;
  }
}

// The tier is ignored: the relay's writer is set up from the token and the base URL alone. A
// missing token is an ordinary case and gives nullptr without a log line here.
std::shared_ptr<Writer> hosted_writer(const ProviderContext& c, const WriterTier&) {
  auto token = provider_key(c.keys, KeyKind::relay);
  if (!token) return nullptr;
  return built<Writer>("hosted", [&] {
    return std::make_shared<HostedWriter>(
        HostedConfig{hosted_base_url(c.endpoints), *token, hosted_client(30s)});
  });
}

std::shared_ptr<Writer> anthropic_writer(const ProviderContext& c, const WriterTier& tier) {
  auto key = provider_key(c.keys, KeyKind::anthropic);
  if (!key) return nullptr;
  return built<Writer>("anthropic", [&] {
    AnthropicConfig config;
    config.key = *key;
    config.model = tier.model;
    config.base_url = net::without_trailing_slashes(c.endpoints.anthropic);
    config.client.timeout = 20s;
    return std::make_shared<AnthropicWriter>(std::move(config));
  });
}

std::shared_ptr<Speaker> hosted_speaker(const ProviderContext& c, const SpeakerTier&) {
  auto token = provider_key(c.keys, KeyKind::relay);
  if (!token) return nullptr;
  return built<Speaker>("hosted", [&] {
    return std::make_shared<HostedSpeaker>(
        HostedConfig{hosted_base_url(c.endpoints), *token, hosted_client(60s)});
  });
}

std::shared_ptr<Speaker> cartesia_speaker(const ProviderContext& c, const SpeakerTier& tier) {
  auto key = provider_key(c.keys, KeyKind::cartesia);
  if (!key) return nullptr;
  auto config = cartesia_config_new(*key);
  // The configuration is made from the key before the model and the endpoints are filled in, and
  // it can be refused; the role then stays empty, as with a missing key.
  if (!config) return nullptr;
  config->model = tier.model;
  config->version = std::string(kCartesiaApiVersion);
  config->ws_url = c.endpoints.cartesia_ws;
  config->bytes_url = c.endpoints.cartesia_bytes;
  config->sample_rate = 24000;
  return built<Speaker>("cartesia",
                        [&] { return std::make_shared<CartesiaSpeaker>(std::move(*config)); });
}

std::shared_ptr<Speaker> elevenlabs_speaker(const ProviderContext& c, const SpeakerTier& tier) {
  auto key = provider_key(c.keys, KeyKind::eleven_labs);
  if (!key) return nullptr;
  return built<Speaker>("elevenlabs", [&] {
    ElevenLabsConfig config;
    config.key = *key;
    config.model = tier.model;
    config.base_url = net::without_trailing_slashes(c.endpoints.elevenlabs);
    config.sample_rate = 24000;
    config.stability = 0.5f;
    config.similarity_boost = 0.8f;
    config.style = 0.2f;
    return std::make_shared<ElevenLabsSpeaker>(std::move(config));
  });
}

// Takes the first maker that yields something, so the order of the list is the preference: a local
// model wins over a cloud service even when cloud keys are stored. A missing model file or key
// only moves the search on to the next maker.
std::shared_ptr<Transcriber> auto_transcriber(const ProviderContext& c) {
  for (TranscriberMaker make :
       {&load_local_whisper, &cartesia_transcriber, &openai_transcriber, &elevenlabs_transcriber}) {
    if (auto t = make(c)) return t;
  }
  return nullptr;
}

fs::path local_model_path(const fs::path& models) {
  return models / kLocalModelFile;
}

// True when the transcriber step would load a model from disk.
bool needs_model_load(const DataFolder& folder, const WhisperCache& cache, SttTier tier) {
  // Only these two tiers reach load_local_whisper: Local directly, Auto as its first try.
  if (tier != SttTier::Local && tier != SttTier::Auto) return false;
  auto models = folder.models_dir();
  if (!models) return false;
  auto key = WhisperCache::key_of(local_model_path(*models));
  // A model file that is missing gives no key and so false: there is nothing to load, and the
  // transcriber step can run at once, where load_local_whisper fails early. A model already in the
  // cache gives false as well.
  return key && cache.find(*key) == nullptr;
}

}  // namespace

std::string hosted_base_url(const ProviderEndpoints& endpoints) {
  return net::without_trailing_slashes(endpoints.hosted.empty() ? relay_base_url()
                                                                : endpoints.hosted);
}

// Points every provider at one server. Only the leading "http" is replaced, so "http" becomes "ws"
// and "https" becomes "wss"; a base with another scheme is kept as it is.
ProviderEndpoints endpoints_at(std::string_view base_url) {
  const std::string base = net::without_trailing_slashes(std::string(base_url));
  std::string ws = base;
  if (ws.starts_with("http")) ws.replace(0, 4, "ws");
  ProviderEndpoints e;
  e.hosted = base;
  e.anthropic = base;
  e.cartesia_ws = ws + "/tts/websocket";
  e.cartesia_bytes = base + "/tts/bytes";
  // The ElevenLabs speaker takes the WebSocket form of the base, while its transcriber below takes
  // the HTTP form.
  e.elevenlabs = ws;
  e.cartesia_stt = base;
  e.openai_stt = base;
  e.elevenlabs_stt = base;
  return e;
}

// ---------------------------------------------------------------------------------------
// Whisper cache

std::optional<WhisperCache::Key> WhisperCache::key_of(const fs::path& model) {
  std::error_code ec;
  // canonical() resolves links and fails on a missing file, so two paths to the same model share
  // one key, and a link moved to another model gives a new one. With the size and the time in the
  // key, a model replaced in place is normally loaded afresh.
  fs::path path = fs::canonical(model, ec);
  if (ec) return std::nullopt;
  const auto size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
  return Key{
      std::move(path), size,
      std::chrono::duration_cast<std::chrono::nanoseconds>(mtime.time_since_epoch()).count()};
}

std::shared_ptr<WhisperEngine> WhisperCache::find(const Key& key) const {
  std::lock_guard lock(mutex_);
  // The cache holds one engine, and key_ and engine_ change together under the mutex, so a match
  // on the key means that the engine belongs to it.
  return key_ == key ? engine_ : nullptr;
}

ProviderResult<std::shared_ptr<WhisperEngine>> WhisperCache::load(const Key& key) {
  if (auto engine = find(key)) return engine;
  // Loaded without the mutex, so that find() and loads() do not wait for the model to be read. A
  // failed load returns here and leaves the cached engine and the count as they were.
  auto engine = whisper_engine_new(key.path);
  if (!engine) return engine;
  std::lock_guard lock(mutex_);
  ++loads_;
  key_ = key;
  // The former engine is only let go by the cache: whoever still shares it keeps it until they
  // drop it.
  engine_ = *engine;
  return engine;
}

std::uint64_t WhisperCache::loads() const {
  std::lock_guard lock(mutex_);
  return loads_;
}

// ---------------------------------------------------------------------------------------
// ffmpeg probe cache

namespace {

std::int64_t mtime_ns(const fs::path& path, std::error_code& ec) {
  // On failure the returned number means nothing; callers have to look at ec first.
  const auto t = fs::last_write_time(path, ec);
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

// The file a program name starts: the name itself when it holds a "/", else the first
// executable of that name on the search path.
std::optional<fs::path> locate_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return fs::path(name);
  const char* path = std::getenv("PATH");
  // The default list serves only when PATH is unset. A PATH that is set but empty skips the loop
  // and finds nothing.
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (!dirs.empty()) {
    // With "/usr/bin::/opt" the first colon is at 8, which gives "/usr/bin" and leaves ":/opt";
    // the next is at 0, which gives an empty entry, read as "."; "/opt" has no colon, so it is
    // taken whole and the loop ends.
    const std::size_t colon = dirs.find(':');
    const std::string_view dir = dirs.substr(0, colon);
    dirs.remove_prefix(colon == std::string_view::npos ? dirs.size() : colon + 1);
    const fs::path candidate = fs::path(dir.empty() ? "." : std::string(dir)) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

// Asks three sources in turn: the last answer in memory, the answer remembered on disk, then a
// real probe. The first two need a key, so a program that cannot be located or examined is probed
// on every call.
std::optional<fs::path> FfmpegCache::resolve(std::string_view setting) {
  const std::string trimmed(utf8::trim(setting));
  auto file = locate_program(trimmed.empty() ? "ffmpeg" : trimmed);
  std::optional<Key> key;
  if (file) {
    std::error_code ec;
    const auto size = fs::file_size(*file, ec);
    // The time is not read after a failed size, because a successful second call would clear ec
    // and hide the first error.
    const auto mtime = ec ? 0 : mtime_ns(*file, ec);
    if (!ec) key = Key{std::string(setting), *file, size, mtime};
  }
  if (key) {
    std::lock_guard lock(mutex_);
    // found_ may be empty here: that ffmpeg did not work is an answer too, and it is reused like a
    // good one.
    if (key_ == key) return found_;
  }
  std::optional<fs::path> found;
  // Three outcomes: true gives the name back, false leaves found empty without a probe, and no
  // value means that nothing fitting was remembered, so the branch below probes.
  if (const std::optional<bool> works = key ? remembered(*key) : std::nullopt) {
    // resolve_ffmpeg's answer for a program that works: the name it was given.
    if (*works) found = fs::path(trimmed.empty() ? "ffmpeg" : trimmed);
  } else {
    found = resolve_ffmpeg(setting);
    if (key) remember(*key, found.has_value());
    // The probe has run without the mutex. This lock ends with the branch, before the same mutex
    // is taken again below.
    std::lock_guard lock(mutex_);
    ++probes_;
  }
  std::lock_guard lock(mutex_);
  // Without a key this clears the cached one, so the answer just stored is never matched by a
  // later call.
  key_ = key;
  found_ = found;
  return found;
}

FfmpegCache::FfmpegCache(std::optional<fs::path> memory) : memory_(std::move(memory)) {}

// The text is compared byte for byte with the remembered file, so the order of the fields and
// their format are part of the match. Changing them makes files already written count as no
// answer, which costs one new probe.
std::string FfmpegCache::memory_text(const Key& key, bool works) {
  json::Writer out(true);
  out.begin_object();
  out.key("setting");
  out.string(key.setting);
  out.key("file");
  out.string(key.file.string());
  out.key("size");
  out.uint(key.size);
  out.key("mtime_ns");
  out.sint(key.mtime_ns);
  out.key("works");
  out.boolean(works);
  out.end_object();
  return std::move(out).str();
}

// The file is only ever compared whole with what this key would write: a file from
// another setting, another ffmpeg or anything else is no answer, and ffmpeg is probed.
std::optional<bool> FfmpegCache::remembered(const Key& key) const {
  // A relative path may name another file when the program runs from another folder, so its answer
  // is neither read from disk nor written there; the cache in memory still serves it.
  if (!memory_ || !key.file.is_absolute()) return std::nullopt;
  auto text = read_regular_file(*memory_, 4096);
  if (!text) return std::nullopt;
  if (*text == memory_text(key, true)) return true;
  if (*text == memory_text(key, false)) return false;
  return std::nullopt;
}

void FfmpegCache::remember(const Key& key, bool works) const {
  if (!memory_ || !key.file.is_absolute()) return;
  // A failed write is only logged: the answer stays valid for this run, and a later run probes
  // again.
  if (auto written = write_file_durable(*memory_, memory_text(key, works)); !written)
    shell_log().warn("ffmpeg probe not remembered error={}", written.error());
}

std::uint64_t FfmpegCache::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

// ---------------------------------------------------------------------------------------
// The tables

std::optional<std::string> provider_key(const KeyStore& keys, KeyKind kind) {
  auto key = keys.read_key(kind);
  // The key is going to be sent in a request header, where control characters have no place. A
  // refused key counts as missing for the makers, and the log names its kind without showing its
  // value.
  if (key && !net::valid_header_value(*key)) {
    shell_log().warn("key refused: it holds control characters kind={}", key_kind_name(kind));
    return std::nullopt;
  }
  return key;
}

// Indexed by the numeric value of the tier's kind, so the entries have to stand in the order of
// the enumerators. kWriterKeys and kSpeakerKeys follow the same order: a new kind needs its entry
// in both tables, or the explanation of an empty role would be about the wrong key.
const std::array<WriterMaker, 2> kWriterMakers{&hosted_writer, &anthropic_writer};
const std::array<SpeakerMaker, 3> kSpeakerMakers{&hosted_speaker, &cartesia_speaker,
                                                 &elevenlabs_speaker};
const std::array<TranscriberMaker, 5> kTranscriberMakers{
    &auto_transcriber, &cartesia_transcriber, &openai_transcriber, &elevenlabs_transcriber,
    &load_local_whisper};

std::shared_ptr<Writer> make_writer(const ProviderContext& context, const WriterTier& tier) {
  // at() throws std::out_of_range for a kind beyond the table instead of calling through a stray
  // pointer; make_speaker and make_transcriber do the same.
  return kWriterMakers.at(static_cast<std::size_t>(tier.kind))(context, tier);
}

std::shared_ptr<Speaker> make_speaker(const ProviderContext& context, const SpeakerTier& tier) {
  return kSpeakerMakers.at(static_cast<std::size_t>(tier.kind))(context, tier);
}

std::shared_ptr<Transcriber> make_transcriber(const ProviderContext& context, SttTier tier) {
  return kTranscriberMakers.at(static_cast<std::size_t>(tier))(context);
}

std::shared_ptr<Transcriber> cartesia_transcriber(const ProviderContext& c) {
  auto key = provider_key(c.keys, KeyKind::cartesia);
  if (!key) return nullptr;
  return built<Transcriber>("cartesia", [&] {
    return std::make_shared<CartesiaTranscriber>(
        *key, std::string(kCartesiaApiVersion), std::string(kCartesiaSttLanguage),
        SttEndpoint{net::without_trailing_slashes(c.endpoints.cartesia_stt)});
  });
}

std::shared_ptr<Transcriber> openai_transcriber(const ProviderContext& c) {
  auto key = provider_key(c.keys, KeyKind::open_ai);
  if (!key) return nullptr;
  return built<Transcriber>("openai", [&] {
    return std::make_shared<OpenAiTranscriber>(
        *key, std::string(kOpenAiSttModel),
        SttEndpoint{net::without_trailing_slashes(c.endpoints.openai_stt)});
  });
}

std::shared_ptr<Transcriber> elevenlabs_transcriber(const ProviderContext& c) {
  auto key = provider_key(c.keys, KeyKind::eleven_labs);
  if (!key) return nullptr;
  return built<Transcriber>("elevenlabs", [&] {
    return std::make_shared<ElevenLabsTranscriber>(
        *key, std::string(kElevenLabsSttModel),
        SttEndpoint{net::without_trailing_slashes(c.endpoints.elevenlabs_stt)});
  });
}

// Reads the model on the calling thread unless the cache has it, which is why build_now asks
// needs_model_load first and moves a real load to the blocking pool.
std::shared_ptr<Transcriber> load_local_whisper(const ProviderContext& c) {
  auto models = c.folder.models_dir();
  if (!models) return nullptr;
  const fs::path model = local_model_path(*models);
  auto key = WhisperCache::key_of(model);
  if (!key) {
    shell_log().warn("local whisper unavailable error={}",
                     ProviderError::protocol("model not found: " + model.string()).text());
    return nullptr;
  }
  auto engine = c.whisper.load(*key);
  if (!engine) {
    shell_log().warn("local whisper unavailable error={}", engine.error().text());
    return nullptr;
  }
  return std::make_shared<LocalWhisper>(std::move(*engine), c.pool);
}

const std::array<KeyKind, 2> kWriterKeys{KeyKind::relay, KeyKind::anthropic};
const std::array<KeyKind, 3> kSpeakerKeys{KeyKind::relay, KeyKind::cartesia, KeyKind::eleven_labs};

std::string key_unread_text(const KeySnapshot& known, KeyKind kind) {
  // Words are due only when it is unknown whether the key exists. In any other state the empty
  // text says that the keyring is not the reason for the empty role.
  if (known.kinds[static_cast<std::size_t>(kind)].state != KeyKnowledge::State::unknown) return {};
  const auto why = [&known](std::string_view otherwise) {
    // The reason recorded in the snapshot comes before the general words. With none recorded and
    // no answer, the text begins "the keyring did not answer, so the key cannot be read".
    return known.reason.empty() ? std::string(otherwise) : known.reason;
  };
  switch (known.keyring) {
    case KeyringState::open:
      return {};
    case KeyringState::locked:
      return "the keyring is locked, so the key cannot be read: unlock it from Settings (Unlock "
             "beside the key)";
    case KeyringState::no_answer:
      return why("the keyring did not answer") +
             ", so the key cannot be read (it may be stored): the keyring is read again by "
             "itself, or press Retry beside the key in Settings";
    case KeyringState::refused:
      break;
  }
  return why("the keyring refused to be read") +
         ", so the key cannot be read (it may be stored): start or unlock a keyring, then press "
         "Retry beside the key in Settings";
}

// A stored ElevenLabs key decides; otherwise the choice is Cartesia, even when its key is missing
// too. The speaker is then empty, and the explanation is about the Cartesia key.
SpeakerTier auto_speaker_tier(const KeyStore& keys) {
  if (keys.read_key(KeyKind::eleven_labs)) {
    return SpeakerTier::eleven_labs_byok(std::string(kAutoElevenLabsModel));
  }
  return SpeakerTier::cartesia_byok(std::string(kAutoCartesiaModel));
}

std::optional<ClipConfig> build_clip_config(const DataFolder& folder,
                                            const SessionSettings& settings, FfmpegCache* ffmpeg) {
  auto clips = folder.clips_dir();
  if (!clips) return std::nullopt;
  ClipConfig config;
  config.dir = *clips;
  const std::string_view channel = utf8::trim(settings.viewer_channel);
  // A channel of " abc " is trimmed to "abc" and links to "/t/abc" under the site's base; a blank
  // channel links to the base itself.
  config.caption_link = channel.empty() ? std::string(kHostedSiteBase)
                                        : fmt::format("{}/t/{}", kHostedSiteBase, channel);
  config.ffmpeg = ffmpeg != nullptr ? ffmpeg->resolve(settings.clip_ffmpeg)
                                    : resolve_ffmpeg(settings.clip_ffmpeg);
  config.font_file = std::nullopt;
  // Shorter settings are raised to the minimum for the clips only; the settings themselves are not
  // changed.
  config.clip_seconds = std::max<std::uint32_t>(settings.clip_seconds, kMinClipSeconds);
  return config;
}

// ---------------------------------------------------------------------------------------
// The set-up run

namespace {

std::optional<fs::path> ffmpeg_memory(const DataFolder& folder) {
  auto dir = folder.data_dir();
  if (!dir) return std::nullopt;
  return *dir / kFfmpegProbeFile;
}

}  // namespace

std::shared_ptr<ProviderSetup> ProviderSetup::create(KeyStore keys, DataFolder folder,
                                                     ProviderEndpoints endpoints,
                                                     std::shared_ptr<BlockingPool> key_lane) {
  // The object belongs to a shared_ptr from the start, which weak_from_this and shared_from_this
  // in the methods below depend on.
  return std::shared_ptr<ProviderSetup>(new ProviderSetup(
      std::move(keys), std::move(folder), std::move(endpoints), std::move(key_lane)));
}

ProviderSetup::ProviderSetup(KeyStore keys, DataFolder folder, ProviderEndpoints endpoints,
                             std::shared_ptr<BlockingPool> key_lane)
    : keys_(std::move(keys)),
      folder_(std::move(folder)),
      endpoints_(std::move(endpoints)),
      ffmpeg_(ffmpeg_memory(folder_)),
      key_lane_(std::move(key_lane)) {}

void ProviderSetup::follow_key_changes(const std::shared_ptr<Session>& session) {
  // The key store holds this callback, so it keeps only weak references: a strong one would keep
  // the session and this set-up alive for as long as the callback is registered.
  keys_.on_change([weak_self = weak_from_this(), weak_session = std::weak_ptr<Session>(session)] {
    const std::shared_ptr<ProviderSetup> self = weak_self.lock();
    const std::shared_ptr<Session> now = weak_session.lock();
    if (self && now) self->build_providers(now);
  });
}

void ProviderSetup::install_transcriber(const std::shared_ptr<Session>& session, SttTier tier,
                                        std::uint64_t generation) {
  // Made before the lock is taken: loading a model may take long, and another run must be able to
  // go ahead meanwhile.
  std::shared_ptr<Transcriber> transcriber =
      make_transcriber(context(*session->runtime.blocking), tier);
  std::lock_guard lock(build_mutex_);
  // A later run has installed its own choice, or will.
  if (generation != generation_) return;
  set_transcriber(*session, std::move(transcriber));
}

// The future tells when the transcriber step is over if the run happens here. If the run is handed
// to the key lane, the future is ready at once and says nothing about the providers.
std::shared_future<void> ProviderSetup::build_providers(const std::shared_ptr<Session>& session) {
  if (!key_lane_ || keys_.has_read()) return build_now(session);
  std::promise<void> handed_over;
  handed_over.set_value();
  // One waiting run is enough for several requests, since it reads the settings and the keys when
  // it starts. Further requests return here until that run clears the flag.
  if (run_waiting_.exchange(true)) return handed_over.get_future().share();
  // Set before the run is posted: set afterwards, it could overwrite the run's own clearing and
  // stay true for good.
  session->providers.awaiting_keys.store(true);
  boost::asio::post(key_lane_->executor(),
                    [weak_self = weak_from_this(), weak_session = std::weak_ptr<Session>(session)] {
                      const std::shared_ptr<ProviderSetup> self = weak_self.lock();
                      const std::shared_ptr<Session> now = weak_session.lock();
                      if (!self) return;
                      // Cleared before the run reads the settings: a request made from here on may
                      // be one that this run no longer sees, and runs again.
                      self->run_waiting_.store(false);
                      // Checked only after the flag is cleared, so that a session that has gone
                      // does not block later requests.
                      if (!now) return;
                      try {
                        self->build_now(now);
                      } catch (const std::exception& e) {
                        // build_now may have thrown before it cleared this itself, and the session
                        // would go on as if the keys were still awaited.
                        now->providers.awaiting_keys.store(false);
                        shell_log().error("providers not built error={}", e.what());
                      }
                    });
  return handed_over.get_future().share();
}

std::shared_future<void> ProviderSetup::build_now(const std::shared_ptr<Session>& session) {
  std::promise<void> transcriber_done;
  std::shared_future<void> done = transcriber_done.get_future().share();
  // Held to the end of the run, so two runs never mix their choices in one session, and the number
  // taken next is the newest until this run is over.
  std::unique_lock lock(build_mutex_);
  const std::uint64_t generation = ++generation_;
  const ProviderContext ctx = context(*session->runtime.blocking);

  // 1-2. The settings, and the automatic speaker choice. Only the speaker fields change,
  // on a copy taken just before the update, so a change made meanwhile is kept.
  SessionSettings settings = settings_snapshot(*session);
  if (settings.speaker_auto) {
    const SpeakerTier wanted = auto_speaker_tier(keys_);
    // The settings are written back only when the choice differs, so a run that confirms the
    // current speaker updates nothing.
    if (!(settings.speaker == wanted)) {
      settings.speaker = wanted;
      SessionSettings current = settings_snapshot(*session);
      current.speaker = wanted;
      (void)update_settings(*session, std::move(current));
    }
  }

  // 3-5. Writer and speaker. A role left empty says why when the keyring could not tell:
  // the words are set before an empty role and cleared after a built one, so that no line
  // in between finds an empty role without them.
  const KeySnapshot known = keys_.snapshot();
  std::shared_ptr<Writer> writer = make_writer(ctx, settings.writer);
  std::shared_ptr<Speaker> speaker = make_speaker(ctx, settings.speaker);
  // Noted now because the pointers are moved into the session below and would read as empty
  // afterwards.
  const bool wrote = writer != nullptr, speaks = speaker != nullptr;
  ProviderPort& port = session->providers;
  if (!wrote)
    port.writer_unread.set(
        key_unread_text(known, kWriterKeys.at(static_cast<std::size_t>(settings.writer.kind))));
  if (!speaks)
    port.speaker_unread.set(
        key_unread_text(known, kSpeakerKeys.at(static_cast<std::size_t>(settings.speaker.kind))));
  set_writer(*session, std::move(writer));
  set_speaker(*session, std::move(speaker));
  if (wrote) port.writer_unread.set(std::string());
  if (speaks) port.speaker_unread.set(std::string());
  // Cleared only once both roles and their explanations are in place, so whoever sees it false
  // does not take a role still to be set for one that is missing.
  session->providers.awaiting_keys.store(false);

  // 6. Transcriber: a model that is not loaded yet is loaded on the blocking pool.
  if (needs_model_load(folder_, whisper_, settings.stt)) {
    // post() does not run the job inside this call, and the job needs build_mutex_ to install its
    // result, so it installs nothing before this run has ended. It holds the set-up and the
    // session strongly, which keeps both alive through the load.
    boost::asio::post(
        session->runtime.blocking->executor(),
        [self = shared_from_this(), session, tier = settings.stt, generation,
         promise = std::make_shared<std::promise<void>>(std::move(transcriber_done))]() {
          try {
            self->install_transcriber(session, tier, generation);
          } catch (const std::exception& e) {
            shell_log().error("speech-to-text not set up error={}", e.what());
          }
          // Reached whether the transcriber was installed, dropped for a later run or failed with
          // a caught exception, so a caller waiting on the future is released.
          promise->set_value();
        });
  } else {
    // No check of the generation is needed here: this run still holds build_mutex_, so no later
    // one can have started.
    set_transcriber(*session, make_transcriber(ctx, settings.stt));
    transcriber_done.set_value();
  }

  // 7. OBS password.
  session->obs.password.set(keys_.read_key(KeyKind::obs));
  session->loop.flags.obs.store(true);
  session->loop.wake.notify();

  // 8. Viewer queue.
  std::shared_ptr<ViewerQueue> queue;
  const std::string_view channel = utf8::trim(settings.viewer_channel);
  if (settings.viewer_triggers && !channel.empty()) {
    if (auto token = provider_key(keys_, KeyKind::relay)) {
      queue = built<ViewerQueue>("viewer queue", [&] {
        // channel is a view into settings; it is still valid here because built() calls the lambda
        // at once.
        return std::make_shared<HostedViewerQueue>(hosted_base_url(endpoints_), *token, channel);
      });
    }
  }
  // An empty queue is installed too: switching the triggers off, blanking the channel or losing
  // the relay token thus removes the queue of an earlier run.
  session->viewer.queue.set(std::move(queue));
  session->loop.flags.viewer.store(true);
  session->loop.wake.notify();

  // 9. Clips.
  set_clip_config(*session, build_clip_config(folder_, settings, &ffmpeg_));
  // May not be ready yet: when a model is being loaded, everything but the transcriber is in place
  // at this point.
  return done;
}

}  // namespace kestrelon
