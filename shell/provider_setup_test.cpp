/*
 * Drives ProviderSetup against an in-memory credential store and a live session, then checks which
 * writer, speaker, transcriber, OBS password, viewer queue and clip configuration the session ends
 * up with. A fixture case typically puts keys in the store, changes the settings, runs a build and
 * reads the installed providers back by name, with "none" standing for an empty role. Neither a
 * stored key nor a changed setting reaches the providers before a build, so that order matters.
 * Two cases about a silent or locked keyring make their own setups to control the key lane or the
 * store, and the ffmpeg memory test needs no session at all.
 */
#include "shell/provider_setup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include "core/blocking_pool.hpp"
#include "providers/cartesia_speaker.hpp"
#include "providers/viewer_queue.hpp"
#include "session/session.hpp"
#include "testing/eventually.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/scoped_env.hpp"
#include "testing/session_fixture.hpp"
#include "testing/temp_dir.hpp"
#include "testing/whisper_model.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ScopedEnv;

// Owns one session and one ProviderSetup over a shared credential store, which a case edits
// directly. The setup has no key lane, so its builds run on the test's thread, apart from a model
// load, which goes to the pool.
class ProviderSetupTest : public ::testing::Test {
 protected:
  ProviderSetupTest() {
    // Keys on the developer's machine must not leak into these cases.
    for (KeyKind kind : kAllKeyKinds)
      env_.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
    // Not a key, so the loop over key kinds misses it; the flush test sets it per value.
    env_.push_back(std::make_unique<ScopedEnv>("KESTRELON_CARTESIA_FLUSH", nullptr));
  }

  void SetUp() override {
    SessionOptions o;
    o.executor = runtime_.io.get_executor();
    o.blocking = pool_;
    // Opening an output stream fails with a fixed error, so the cases need no audio device and
    // play nothing.
    o.open_output_stream = [](std::string_view,
                              float) -> std::expected<std::shared_ptr<OutputStream>, AudioError> {
      return std::unexpected(AudioError::no_default_output());
    };
    session_ = *session_new(tree_.roots, testing::arena_settings(), std::move(o));
    // The endpoints point at loopback, so a provider built here does not address a real service.
    // The data folder lies inside the temporary directory, which keeps models, clips and the
    // ffmpeg answer apart between cases.
    setup_ = ProviderSetup::create(KeyStore(store_), DataFolder(data_.path() / "data"),
                                   endpoints_at("http://127.0.0.1:9"));
  }
  // Lets go of the session before the fixture's members are destroyed, while the setup, the pool
  // and the runtime it was given still exist.
  void TearDown() override { session_.reset(); }

  // Writes straight into the store's map, replacing an earlier value. The setup's KeyStore may
  // still hold an older reading, so the change counts from the next refresh, which build() makes.
  void key(KeyKind kind, std::string value) {
    store_->entries[std::string(key_kind_entry(kind))] = std::move(value);
  }
  // Copies the current settings, applies the change and hands the whole copy back, so fields a
  // case does not name keep their values. It does not rebuild anything.
  void settings(const std::function<void(SessionSettings&)>& change) {
    SessionSettings s = settings_snapshot(*session_);
    change(s);
    ASSERT_TRUE(update_settings(*session_, s));
  }
  // Reads the keys as the test left them in the store, then builds.
  void build() {
    // The refresh has to come first: without it the build would use what the key store learned at
    // its last read and miss entries added or erased since.
    setup_->keys().refresh();
    // The future becomes ready once the transcriber is installed, so the roles can be read
    // straight afterwards; the long limit leaves room for a model load.
    ASSERT_EQ(setup_->build_providers(session_).wait_for(30s), std::future_status::ready);
  }
  std::string writer() const {
    auto w = session_->providers.writer.get();
    return w ? std::string(w->name()) : "none";
  }
  std::string speaker() const {
    auto s = session_->providers.speaker.get();
    return s ? std::string(s->name()) : "none";
  }
  std::string transcriber() const {
    auto t = session_->providers.transcriber.get();
    return t ? std::string(t->name()) : "none";
  }
  fs::path model_path() const { return data_.path() / "data" / "models" / "ggml-base.en.bin"; }

  // Declared first and therefore destroyed last, so the environment overrides outlast the session
  // and the setup.
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  testing::Runtime runtime_;
  std::shared_ptr<BlockingPool> pool_ = std::make_shared<BlockingPool>(2);
  testing::ContentTree tree_;
  testing::TempDir data_{"kestrelon-providers"};
  std::shared_ptr<testing::MemoryCredentialStore> store_ =
      std::make_shared<testing::MemoryCredentialStore>();
  std::shared_ptr<Session> session_;
  std::shared_ptr<ProviderSetup> setup_;
};

TEST_F(ProviderSetupTest, AutomaticSpeakerFollowsTheElevenLabsKey) {
  // Starts from the Cartesia tier, so ending on ElevenLabs can only come from the automatic choice
  // and not from the initial setting.
  settings([](SessionSettings& s) {
    s.speaker_auto = true;
    s.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
  });
  key(KeyKind::eleven_labs, "el-key");
  build();
  EXPECT_EQ(settings_snapshot(*session_).speaker,
            SpeakerTier::eleven_labs_byok("eleven_flash_v2_5"));
  EXPECT_EQ(speaker(), "elevenlabs");
  // Remembers the log length so that the difference after the second build is the number of new
  // entries; those are searched for the text that this test takes as the mark of a settings
  // change.
  const std::size_t entries = testing::entry_count(*session_);
  build();
  EXPECT_EQ(settings_snapshot(*session_).speaker,
            SpeakerTier::eleven_labs_byok("eleven_flash_v2_5"));
  // The second run installs the roles again but changes no setting.
  for (const ActivityEntry& e :
       recent_entries(*session_, testing::entry_count(*session_) - entries))
    EXPECT_EQ(e.message.find("alpha \u00b7 arena"), std::string::npos) << e.message;

  // With no keys at all the automatic choice still settles on a tier, Cartesia, while the role
  // itself stays empty. Tier and provider are therefore checked separately.
  store_->entries.clear();
  build();
  EXPECT_EQ(settings_snapshot(*session_).speaker, SpeakerTier::cartesia_byok("sonic-3.6"));
  EXPECT_EQ(speaker(), "none");  // no Cartesia key either
}

TEST_F(ProviderSetupTest, AutomaticSpeakerKeepsAChangeMadeToOtherFields) {
  // The automatic choice is written back into the settings, here from hosted to Cartesia. The
  // unusual volume of 33 shows that this write keeps the other fields.
  settings([](SessionSettings& s) {
    s.speaker_auto = true;
    s.speaker = SpeakerTier::hosted();
    s.volume = 33;
  });
  key(KeyKind::cartesia, "ck");
  build();
  const SessionSettings after = settings_snapshot(*session_);
  EXPECT_EQ(after.speaker, SpeakerTier::cartesia_byok("sonic-3.6"));
  EXPECT_EQ(after.volume, 33);
  EXPECT_EQ(speaker(), "cartesia");
}

TEST_F(ProviderSetupTest, EachTierGetsItsProviderOrNoneWithoutItsKey) {
  struct Case {
    WriterTier writer;
    SpeakerTier speaker;
    SttTier stt;
    std::vector<KeyKind> keys;
    std::string want_writer, want_speaker, want_stt;
  };
  // No model file exists here, so Auto passes over local and takes the next transcriber with a
  // key: Cartesia wins over OpenAI when both are stored, and ElevenLabs is reached when it alone
  // has a key. An explicit choice does not fall back: OpenAi with only Cartesia and ElevenLabs
  // keys gives none.
  const Case cases[] = {
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::Auto,
       {KeyKind::relay},
       "hosted",
       "hosted",
       "none"},
      {WriterTier::anthropic_byok("m"),
       SpeakerTier::eleven_labs_byok("e"),
       SttTier::Auto,
       {KeyKind::anthropic, KeyKind::eleven_labs},
       "anthropic",
       "elevenlabs",
       "elevenlabs"},
      {WriterTier::anthropic_byok("m"),
       SpeakerTier::cartesia_byok("s"),
       SttTier::Auto,
       {KeyKind::cartesia, KeyKind::open_ai},
       "none",
       "cartesia",
       "cartesia"},
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::OpenAi,
       {KeyKind::cartesia, KeyKind::eleven_labs},
       "none",
       "none",
       "none"},
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::OpenAi,
       {KeyKind::open_ai},
       "none",
       "none",
       "openai"},
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::ElevenLabs,
       {KeyKind::eleven_labs},
       "none",
       "none",
       "elevenlabs"},
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::Local,
       {KeyKind::cartesia},
       "none",
       "none",
       "none"},
      {WriterTier::hosted(),
       SpeakerTier::hosted(),
       SttTier::Auto,
       {KeyKind::open_ai},
       "none",
       "none",
       "openai"},
  };
  for (const Case& c : cases) {
    // The store outlives a loop turn, so keys of the previous case would otherwise fill roles that
    // this one expects to be empty.
    store_->entries.clear();
    for (KeyKind k : c.keys)
      key(k, "key-" + std::string(key_kind_name(k)));
    settings([&](SessionSettings& s) {
      // With the automatic choice on, the build could replace the speaker tier that the case sets.
      s.speaker_auto = false;
      s.writer = c.writer;
      s.speaker = c.speaker;
      s.stt = c.stt;
    });
    build();
    EXPECT_EQ(writer(), c.want_writer) << c.want_stt;
    EXPECT_EQ(speaker(), c.want_speaker) << c.want_stt;
    EXPECT_EQ(transcriber(), c.want_stt);
  }
}

TEST_F(ProviderSetupTest, KeysWithControlCharactersAreRefused) {
  settings([](SessionSettings& s) {
    s.speaker_auto = false;
    s.writer = WriterTier::anthropic_byok("m");
    s.speaker = SpeakerTier::hosted();
    s.stt = SttTier::Cartesia;
  });
  // Covers a line break inside the value, one at its end and a control character that is not a
  // line break; the three roles must all stay empty.
  key(KeyKind::anthropic, "sk-1\r\nX-Evil: 1");
  key(KeyKind::relay, "token\n");
  key(KeyKind::cartesia, "ck\x01");
  build();
  EXPECT_EQ(writer(), "none");
  EXPECT_EQ(speaker(), "none");
  EXPECT_EQ(transcriber(), "none");
  // The same keys without the control characters are used as they stand.
  key(KeyKind::anthropic, " sk-1 ");
  // Spaces are not control characters, so the padded key is accepted. The relay and Cartesia
  // entries still hold their bad values, hence only the writer is checked.
  build();
  EXPECT_EQ(writer(), "anthropic");
}

TEST_F(ProviderSetupTest, ObsPasswordViewerQueueAndClipsFollowTheSettings) {
  key(KeyKind::obs, "obs-pw");
  key(KeyKind::relay, "tok");
  // The padded, mixed-case channel shows two treatments: the queue gets it trimmed and in lower
  // case, "mychannel", while the caption link trims it but keeps the case, "MyChannel". A clip
  // length of 0 is raised to kMinClipSeconds, 5.
  settings([](SessionSettings& s) {
    s.viewer_triggers = true;
    s.viewer_channel = "  MyChannel ";
    s.clip_seconds = 0;
  });
  // Both flags are cleared beforehand, so finding them set afterwards proves that the build raised
  // them.
  session_->loop.flags.obs.store(false);
  session_->loop.flags.viewer.store(false);
  build();
  EXPECT_EQ(session_->obs.password.get(), "obs-pw");
  EXPECT_TRUE(session_->loop.flags.obs.load());
  EXPECT_TRUE(session_->loop.flags.viewer.load());
  auto queue = session_->viewer.queue.get();
  ASSERT_TRUE(queue);
  EXPECT_EQ(queue->channel(), "mychannel");
  auto clips = session_->clips.config.get();
  ASSERT_TRUE(clips);
  EXPECT_EQ(clips->clip_seconds, 5u);
  EXPECT_EQ(clips->caption_link, "kestrelon.app/t/MyChannel");
  EXPECT_EQ(clips->dir, data_.path() / "data" / "clips");
  EXPECT_TRUE(fs::is_directory(clips->dir));

  // A channel of spaces counts as no channel: the queue installed before is removed and the link
  // loses its channel part. A length of 30 is above the minimum and passes unchanged.
  settings([](SessionSettings& s) {
    s.viewer_channel = "   ";
    s.clip_seconds = 30;
  });
  build();
  EXPECT_EQ(session_->viewer.queue.get(), nullptr);
  EXPECT_EQ(session_->clips.config.get()->clip_seconds, 30u);
  EXPECT_EQ(session_->clips.config.get()->caption_link, "kestrelon.app");

  // The entry names are spelled out instead of taken from key_kind_entry, so renaming an entry
  // makes the erase miss and the checks below fail.
  store_->entries.erase("obs_websocket_password");
  // The channel is valid again, so the missing queue can be put down to the erased device token
  // alone.
  settings([](SessionSettings& s) { s.viewer_channel = "chan"; });
  store_->entries.erase("kestrelon_device_token");
  build();
  EXPECT_EQ(session_->obs.password.get(), std::nullopt);
  EXPECT_EQ(session_->viewer.queue.get(), nullptr);

  // Without a data folder clips are off.
  auto no_folder = ProviderSetup::create(KeyStore(store_), DataFolder(std::nullopt));
  // Builds into the same session, so the clip configuration left by the earlier setup must be
  // cleared, not merely left unset.
  no_folder->build_providers(session_).wait();
  EXPECT_EQ(session_->clips.config.get(), std::nullopt);
}

TEST_F(ProviderSetupTest, CartesiaFlushIsOnForTrueOrOneExactly) {
  key(KeyKind::cartesia, "ck");
  settings([](SessionSettings& s) {
    s.speaker_auto = false;
    s.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
  });
  for (auto [value, flush] : {std::pair{"TRUE", false}, std::pair{"1", true},
                              std::pair{"true", true}, std::pair{"yes", false}}) {
    // Lives for one loop turn and is set before the build, because the variable is read while the
    // speaker is being made.
    ScopedEnv env("KESTRELON_CARTESIA_FLUSH", value);
    build();
    // The flush choice is not visible through the Speaker interface, so the concrete type is
    // needed to read its configuration.
    auto speaker = std::dynamic_pointer_cast<CartesiaSpeaker>(session_->providers.speaker.get());
    ASSERT_TRUE(speaker);
    EXPECT_EQ(speaker->config().flush, flush) << value;
    EXPECT_EQ(speaker->config().version, "2026-08-14");
    EXPECT_EQ(speaker->config().sample_rate, 24000u);
    EXPECT_TRUE(speaker->config().ws_url.ends_with("/tts/websocket"));
  }
}

TEST_F(ProviderSetupTest, LocalModelLoadsOffTheCallerAndOnlyOncePerFile) {
  testing::write_whisper_model(model_path());
  // Local comes first in the automatic order, so this key goes unused until the model is broken
  // further down.
  key(KeyKind::cartesia, "ck");
  settings([](SessionSettings& s) { s.stt = SttTier::Auto; });
  std::shared_future<void> first = setup_->build_providers(session_);
  ASSERT_EQ(first.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(transcriber(), "local");
  EXPECT_EQ(setup_->whisper().loads(), 1u);

  // A settings change keeps the loaded model: nothing to wait for.
  settings([](SessionSettings& s) { s.volume = 50; });
  std::shared_future<void> second = setup_->build_providers(session_);
  // A zero wait passes only if the transcriber was installed before build_providers returned,
  // which means the cached engine was used without a trip to the pool.
  EXPECT_EQ(second.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(transcriber(), "local");
  EXPECT_EQ(setup_->whisper().loads(), 1u);
  // Nor is ffmpeg probed again while its file is the same.
  if (session_->clips.config.get()->ffmpeg) {
    EXPECT_EQ(setup_->ffmpeg().probes(), 1u);
  }

  // A new file is loaded again.
  fs::last_write_time(model_path(), fs::last_write_time(model_path()) + 1s);
  // Path and size are unchanged; the modification time, one second later, is what makes the cache
  // key differ.
  build();
  EXPECT_EQ(setup_->whisper().loads(), 2u);

  // A broken model: the automatic choice goes on to Cartesia.
  testing::write_file(model_path(), "not a model");
  build();
  EXPECT_EQ(transcriber(), "cartesia");
  // The same broken file under an explicit Local choice leaves the role empty although a Cartesia
  // key is stored.
  settings([](SessionSettings& s) { s.stt = SttTier::Local; });
  build();
  EXPECT_EQ(transcriber(), "none");
}

TEST_F(ProviderSetupTest, ALaterRunWinsOverAModelStillLoading) {
  testing::write_whisper_model(model_path());
  key(KeyKind::open_ai, "ok");
  settings([](SessionSettings& s) { s.stt = SttTier::Local; });
  // Not waited for, so the second run can start while the model is still loading. If the load ends
  // later, its generation is out of date and the result is dropped; if it ended earlier, the
  // second run replaces it. Both orders end with OpenAI.
  std::shared_future<void> loading = setup_->build_providers(session_);
  settings([](SessionSettings& s) { s.stt = SttTier::OpenAi; });
  std::shared_future<void> later = setup_->build_providers(session_);
  // Both futures are awaited before the check, otherwise a late install by the first run could go
  // unnoticed.
  ASSERT_EQ(loading.wait_for(30s), std::future_status::ready);
  ASSERT_EQ(later.wait_for(30s), std::future_status::ready);
  EXPECT_EQ(transcriber(), "openai");
}

// The probe's answer outlives the run: a new cache on the same file answers without
// running ffmpeg while the program file is the same, and probes again when it changes,
// when the setting names another program, or when the remembered file is not its own.
TEST(FfmpegMemory, ANewRunReadsTheAnswerUntilTheProgramChanges) {
  testing::TempDir dir("kestrelon-ffmpeg-memory");
  const fs::path runs = dir / "runs";
  const fs::path program = dir / "ffmpeg";
  auto write_program = [&](int status) {
    testing::write_file(program, "#!/bin/sh\necho run >> '" + runs.string() + "'\nexit " +
                                     std::to_string(status) + "\n");
    ::chmod(program.c_str(), 0755);
  };
  // Each execution appends "run" and a newline, 4 bytes, so a file of 8 bytes means two runs. No
  // file yet means none.
  auto run_count = [&] {
    std::error_code ec;
    return fs::exists(runs, ec) ? testing::read_file(runs).size() / 4 : 0;
  };
  const fs::path memory = dir / "data" / std::string(kFfmpegProbeFile);
  fs::create_directories(memory.parent_path());
  write_program(0);
  const std::optional<fs::path> works = program;

  // One start of the program: what happens before it, the setting it resolves, the expected answer
  // and the total number of executions so far, not those of this step.
  struct Step {
    const char* what;
    std::function<void()> before;
    std::string setting;
    std::optional<fs::path> found;
    std::size_t runs_after;
  };
  // The steps build on each other through the files on disk, so their order matters. The damaged
  // memory forces a third execution, whose answer is remembered anew; the padded setting leads to
  // the same program, but the setting is part of the key, so a fourth follows.
  const std::vector<Step> steps = {
      {"first run probes", [] {}, program.string(), works, 1},
      {"next run remembers", [] {}, program.string(), works, 1},
      {"a changed program is probed again",
       [&] {
         // The new script has the same length as the old one, since only the exit digit differs.
         // Moving the modification time on by a second makes the change visible even where
         // timestamps are coarse.
         write_program(3);
         fs::last_write_time(program, fs::last_write_time(program) + 1s);
       },
       program.string(), std::nullopt, 2},
      {"a program that fails is remembered too", [] {}, program.string(), std::nullopt, 2},
      {"a damaged memory is no answer", [&] { testing::write_file(memory, "{"); }, program.string(),
       std::nullopt, 3},
      {"the same file under another setting is probed", [] {}, " " + program.string() + " ",
       std::nullopt, 4},
  };
  for (const Step& step : steps) {
    step.before();
    // A fresh cache has nothing in memory, so an answer without an execution must come from the
    // remembered file.
    FfmpegCache run(memory);  // each step a new run of the program
    EXPECT_EQ(run.resolve(step.setting), step.found) << step.what;
    EXPECT_EQ(run_count(), step.runs_after) << step.what;
    // Within a run the answer is kept in memory whatever the file says.
    EXPECT_EQ(run.resolve(step.setting), step.found) << step.what;
    EXPECT_EQ(run_count(), step.runs_after) << step.what;
  }
}

// Until the keyring answers its first read, a build never waits on the caller's thread
// (the window's): it waits on the key lane, the requests made meanwhile are served by that
// one run, a line meanwhile is told that the keys are still being read, and the session
// gets the keys once the keyring answers.
TEST_F(ProviderSetupTest, BeforeTheKeyringAnswersABuildWaitsOnTheKeyLaneNotOnItsCaller) {
  settings([](SessionSettings& s) { s.writer = WriterTier::anthropic_byok("m"); });
  key(KeyKind::anthropic, "sk-ant");
  std::promise<void> answer;
  const std::shared_future<void> answered = answer.get_future().share();
  // Holds the store's read until the test releases it. The 10 second limit lets the lane finish
  // even if the test stops before giving the answer.
  store_->on_read = [answered] { answered.wait_for(10s); };
  // Two threads, so the blocked first read and the waiting run can both occupy the lane at once.
  auto lane = std::make_shared<BlockingPool>(2);
  auto setup = ProviderSetup::create(KeyStore(store_), DataFolder(data_.path() / "data"),
                                     endpoints_at("http://127.0.0.1:9"), lane);
  // The start's first read, on the lane.
  boost::asio::post(lane->executor(), [keys = setup->keys()] { (void)keys.snapshot(); });
  const std::size_t entries = testing::entry_count(*session_);
  // The first request hands a run to the lane; the other two find it still waiting and add none.
  for (int i = 0; i < 3; ++i)
    setup->build_providers(session_);
  // Confirms that the read is still held, so the checks that follow describe the state before the
  // keyring's answer.
  EXPECT_FALSE(setup->keys().has_read());
  EXPECT_EQ(writer(), "none");
  EXPECT_EQ(missing_writer(*session_).text(),
            "the keys are still being read from the keyring: try again in a moment");
  EXPECT_EQ(missing_speaker(*session_).text(), missing_writer(*session_).text());

  answer.set_value();
  // The run finishes on a lane thread, so the result has to be polled for.
  EXPECT_TRUE(testing::eventually([&] { return writer() == "anthropic"; }, 10s));
  // The keyring has now answered and holds no speaker key, so the wording changes from still
  // reading to not configured.
  EXPECT_EQ(missing_speaker(*session_).text(),
            "no speaker configured (add an API key in Settings)");
  // Joining lets the lane's work end before the reads and the log entries are counted.
  lane->join();
  // The posted read and the build share one KeyStore, so the keyring is asked once for all of
  // them.
  EXPECT_EQ(store_->reads, 1);
  // Counts the log entries beginning with "Writer: " as the number of runs: three requests must
  // leave one.
  std::size_t runs = 0;
  for (const ActivityEntry& e :
       recent_entries(*session_, testing::entry_count(*session_) - entries))
    runs += e.message.starts_with("Writer: ") ? 1 : 0;
  EXPECT_EQ(runs, 1u);
}

// A role whose key the keyring could not tell of is refused with the keyring's state and
// what to do, never as one that is not configured; a key that a read did tell of keeps
// its answer while the keyring is silent.
TEST_F(ProviderSetupTest, ALineWhoseKeyTheKeyringCannotTellOfIsToldWhyAndWhatToDo) {
  settings([](SessionSettings& s) {
    s.writer = WriterTier::anthropic_byok("m");
    s.speaker = SpeakerTier::cartesia_byok("sonic");
    s.speaker_auto = false;
  });
  const std::string silent =
      "keyring no_answer, so the key cannot be read (it may be stored): the keyring is read "
      "again by itself, or press Retry beside the key in Settings";
  const std::string locked =
      "the keyring is locked, so the key cannot be read: unlock it from Settings (Unlock beside "
      "the key)";
  const std::string refused =
      "keyring refused, so the key cannot be read (it may be stored): start or unlock a keyring, "
      "then press Retry beside the key in Settings";
  struct Case {
    const char* what;
    KeyringState state;
    std::string writer;
    std::string speaker;
  };
  // The first three states leave it open whether a key is stored, so the refusal names the state;
  // an open keyring without the keys has given an answer, and the ordinary text applies.
  const Case cases[] = {
      {"silent", KeyringState::no_answer, silent, silent},
      {"locked", KeyringState::locked, locked, locked},
      {"refusing", KeyringState::refused, refused, refused},
      {"open without the keys", KeyringState::open,
       "no writer configured (add an API key in Settings)",
       "no speaker configured (add an API key in Settings)"},
  };
  for (const Case& c : cases) {
    // A new store and setup per case, so no answer from an earlier read can stand in for the state
    // under test.
    auto store = std::make_shared<testing::MemoryCredentialStore>();
    store->state = c.state;
    auto setup = ProviderSetup::create(KeyStore(store), DataFolder(data_.path() / "data"),
                                       endpoints_at("http://127.0.0.1:9"));
    ASSERT_EQ(setup->build_providers(session_).wait_for(30s), std::future_status::ready);
    EXPECT_EQ(writer(), "none") << c.what;
    EXPECT_EQ(missing_writer(*session_).text(), c.writer) << c.what;
    EXPECT_EQ(missing_speaker(*session_).text(), c.speaker) << c.what;
  }

  // Absent at a read that answered, then the keyring falls silent: the writer's key is
  // known absent; a stored speaker key builds the speaker, and its words go.
  store_->state = KeyringState::open;
  key(KeyKind::cartesia, "ck-0123456789");
  build();
  // The refresh inside the next build gets no answer. What the previous read found must survive
  // it, both the stored Cartesia key and the known absence of the writer's key.
  store_->state = KeyringState::no_answer;
  build();
  EXPECT_EQ(speaker(), "cartesia");
  EXPECT_EQ(missing_writer(*session_).text(), "no writer configured (add an API key in Settings)");
  EXPECT_EQ(session_->providers.speaker_unread.get(), "");
}

}  // namespace
}  // namespace kestrelon
