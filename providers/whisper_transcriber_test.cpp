/*
 * Tests the local recogniser at three levels. The segment joining and the thread count are checked
 * as plain functions. Loading, running and the coroutine front are checked on a tiny generated
 * model whose output is known in advance, so exact texts can be compared. Recognition quality is
 * checked on a real model with synthesised speech, and those tests skip themselves when the model
 * or the speech tools are absent. The tiny-model tests share one temporary directory, which lives
 * from the first test of the suite to the last.
 */
#include "providers/whisper_transcriber.hpp"

#include <cctype>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "testing/temp_dir.hpp"
#include "testing/whisper_model.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using testing::TempDir;

// The fixed seed makes the audio the same for each call with the same count, so a failure can be
// repeated.
std::vector<float> noise(std::size_t count, std::uint32_t seed = 7) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<float> d(-0.3f, 0.3f);
  std::vector<float> out(count);
  for (float& s : out)
    s = d(rng);
  return out;
}

#if defined(__SANITIZE_ADDRESS__)
// Leaves allocations made by this thread out of the leak check while an object of this type is
// alive. The other branch has the same name and does nothing, so tests can declare one in either
// build.
struct LeakCheckPause {
  LeakCheckPause() { __lsan_disable(); }
  ~LeakCheckPause() { __lsan_enable(); }
};
#else
struct LeakCheckPause {
  LeakCheckPause() {}  // user-provided, so that an unused pause draws no warning
};
#endif

// Few threads keep the runs quick on a busy machine; the tiny model gains nothing from more.
constexpr std::int32_t kTestThreads = 2;

// One tiny random-weights model for the whole suite, which says "hello" to anything:
// the real loader and recognition path run on it in a fraction of a second.
class WhisperTinyModel : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the model is written a single time and the
  // tests only read it. Tests that need another file write it beside this one under a name of
  // their own.
  static void SetUpTestSuite() {
    dir_ = new TempDir("kestrelon-whisper");
    testing::write_whisper_model(model_path());
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static std::filesystem::path model_path() { return *dir_ / "ggml-tiny-random.bin"; }
  static TempDir& dir() { return *dir_; }

 private:
  // Static because GoogleTest builds a new fixture object for each test. A pointer lets the
  // directory be removed at the end of the suite instead of at program exit.
  static inline TempDir* dir_ = nullptr;
};

TEST(WhisperSegments, JoinTrimAndDropNotes) {
  struct Case {
    std::vector<std::string> segments;
    std::string expected;
  };
  // In the last case the escaped bytes are the UTF-8 forms of the no-break, ideographic and thin
  // spaces, which a trim for ASCII blanks alone would leave in place.
  const std::vector<Case> cases = {
      {{}, ""},
      {{"Hello", "world"}, "Hello world"},
      {{" Hello ", "  world  "}, "Hello world"},
      {{"hello [laughs]"}, "hello [laughs]"},
      {{"[BLANK_AUDIO]"}, ""},
      {{"(music)"}, ""},
      {{" [BLANK_AUDIO]", "got him"}, ""},  // the whole result goes, not just the note
      {{"got him", "(cheering)"}, "got him (cheering)"},
      {{"   ", "oh nice"}, "oh nice"},
      {{"\xc2\xa0he's low\xe3\x80\x80", "\xe2\x80\x89let's go\n"}, "he's low let's go"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(join_whisper_segments(c.segments), c.expected)
        << ::testing::PrintToString(c.segments);
  }
}

TEST(WhisperThreads, ClampedToTwoToEightWithFourWhenUnknown) {
  // Covers both ends of the clamp: 1 is raised to 2, and 16 and 256 are lowered to 8. The 0 must
  // not reach the clamp, which would turn it into 2 instead of 4.
  const std::vector<std::pair<unsigned, std::int32_t>> cases = {{0, 4}, {1, 2},  {2, 2},  {3, 3},
                                                                {8, 8}, {16, 8}, {256, 8}};
  for (auto [reported, threads] : cases) {
    EXPECT_EQ(whisper_thread_count(reported), threads) << reported;
  }
}

TEST_F(WhisperTinyModel, MissingModelPathsAreNotFound) {
  const std::filesystem::path missing = dir() / "models" / "ggml-base.en.bin";
  // The second path exists but is a directory, so testing for mere existence would not be enough
  // to give this error.
  for (const auto& path : {missing, dir().path()}) {
    auto engine = whisper_engine_new(path);
    ASSERT_FALSE(engine.has_value()) << path;
    EXPECT_EQ(engine.error(), ProviderError::protocol("model not found: " + path.string()));
    EXPECT_EQ(engine.error().text(), "protocol error: model not found: " + path.string());
  }
}

// Damaged files, including an interrupted download cut anywhere: the engine alone
// would take a file cut before its first weight as an empty test model and load it.
TEST_F(WhisperTinyModel, CorruptModelFilesFailToLoad) {
  const std::string good = testing::read_file(model_path());
  testing::WhisperModelShape header_only;
  header_only.with_tensors = false;
  // The same model without its weight records. Its length is therefore the offset of the first
  // weight record in the good file, which the edits and cuts below rely on.
  const std::string no_weights = testing::whisper_model_bytes(header_only);
  testing::WhisperModelShape mismatched = header_only;
  // The text width must equal the audio width. The check sees this in the hyper-parameters, before
  // it looks for weights, so the file needs none.
  mismatched.n_text_state = 32;

  std::string bad_magic = good;
  bad_magic[0] = 'X';
  std::string five_dims = good;  // the first weight record claims five dimensions
  // Overwrites the low byte of the little-endian dimension count, the first field of the record.
  five_dims[no_weights.size()] = 5;
  std::string unknown_name = good;  // "encoder.positional_embedding" renamed
  // A record opens with three 4-byte numbers (12 bytes), then 4 bytes for each of the two
  // dimensions. The name therefore starts 20 bytes in, and its first letter is replaced.
  unknown_name[no_weights.size() + 12 + 2 * 4] = 'x';

  const std::string truncated = "loading whisper model: model file is truncated";
  struct Case {
    std::string what;
    std::string bytes;
    std::string message;
  };
  // All but the last file are stopped by the structural check, each with its own reason. The
  // renamed weight passes, because the check skips over names, and it is the engine that refuses
  // it; hence the general message.
  const std::vector<Case> cases = {
      {"empty", "", truncated},
      {"bad magic", bad_magic, "loading whisper model: not a whisper model file"},
      {"not a model", std::string(4096, 'z'), "loading whisper model: not a whisper model file"},
      {"cut inside the hyper-parameters", good.substr(0, 20), truncated},
      {"cut inside the vocabulary", good.substr(0, no_weights.size() - 3), truncated},
      {"cut before the weights", no_weights, "loading whisper model: model file holds no weights"},
      {"cut inside a weight record", good.substr(0, no_weights.size() + 6), truncated},
      {"cut inside the weights", good.substr(0, good.size() / 2), truncated},
      {"cut one byte short", good.substr(0, good.size() - 1), truncated},
      {"text and audio widths differ", testing::whisper_model_bytes(mismatched),
       "loading whisper model: invalid model hyper-parameters"},
      {"five dimensions", five_dims, "loading whisper model: invalid tensor record"},
      {"unknown weight", unknown_name, "loading whisper model: failed to load model"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const auto path = dir() / ("corrupt-" + std::to_string(i) + ".bin");
    testing::write_file(path, c.bytes);
    // The engine leaks its half-built model when it refuses a file; not ours to free.
    LeakCheckPause pause;
    auto engine = whisper_engine_new(path);
    ASSERT_FALSE(engine.has_value()) << c.what;
    EXPECT_EQ(engine.error(), ProviderError::protocol(c.message)) << c.what;
  }
}

TEST_F(WhisperTinyModel, RunsTheRealPathOnSilenceShortAndLongAudio) {
  // One engine serves the whole loop, so a run that left it poisoned would make the next one fail.
  auto engine = whisper_engine_new(model_path(), kTestThreads);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();

  // No samples at all, a fraction of a second (both padded to one second), one second
  // of silence and several seconds of noise; one state serves every run.
  for (const std::vector<float>& samples :
       {std::vector<float>{}, noise(4000), std::vector<float>(16000, 0.0f), noise(3 * 16000)}) {
    auto text = local_whisper_run(**engine, samples);
    ASSERT_TRUE(text.has_value()) << samples.size() << ": " << text.error().text();
    EXPECT_EQ(*text, "hello") << samples.size();
  }
}

// The expected value is computed from the same processor count the engine asks for, so the first
// half holds on any machine. The second half shows that a positive count is taken as given.
TEST_F(WhisperTinyModel, ThreadsFollowTheMachineUnlessGiven) {
  auto machine = whisper_engine_new(model_path());
  ASSERT_TRUE(machine.has_value()) << machine.error().text();
  EXPECT_EQ(whisper_engine_threads(**machine),
            whisper_thread_count(std::thread::hardware_concurrency()));
  auto given = whisper_engine_new(model_path(), 3);
  ASSERT_TRUE(given.has_value()) << given.error().text();
  EXPECT_EQ(whisper_engine_threads(**given), 3);
}

// Segment texts as the engine hands them over, through the real path.
TEST_F(WhisperTinyModel, SegmentTextIsRepairedTrimmedAndNotesDropped) {
  // The note starts with a space, so it is recognised only if trimming comes before the test for a
  // bracket. In the last case each of the two invalid bytes becomes one U+FFFD, and the valid rest
  // is kept.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {" (music)", ""},
      {" oh nice [laughs] ", "oh nice [laughs]"},
      {"\xff\xfe ok", "\xef\xbf\xbd\xef\xbf\xbd ok"},
  };
  // The text a model says is part of its file, so each case needs a model and an engine of its
  // own.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& [says, expected] = cases[i];
    testing::WhisperModelShape shape;
    shape.says = says;
    const auto path = dir() / ("says-" + std::to_string(i) + ".bin");
    testing::write_whisper_model(path, shape);
    auto engine = whisper_engine_new(path, kTestThreads);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();
    auto text = local_whisper_run(**engine, noise(16000));
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, expected) << says;
  }
}

// Two recognitions at once on a runtime with a single thread: both finish, and the
// runtime keeps serving its other tasks while they run.
TEST_F(WhisperTinyModel, TranscribeWaitsOnTheBlockingPoolNotTheRuntime) {
  BlockingPool pool(2);
  auto whisper = local_whisper_new(model_path(), pool, kTestThreads);
  ASSERT_TRUE(whisper.has_value()) << whisper.error().text();
  const Transcriber& as_interface = **whisper;
  EXPECT_EQ(as_interface.name(), "local");

  asio::io_context io;
  const auto samples = noise(2 * 16000);
  // Needs no lock: the coroutines are spawned on io, and only this thread runs it.
  std::vector<ProviderResult<std::string>> results;
  // Counts timer ticks seen while a result is still missing. If transcribe blocked the thread that
  // runs io, both results would be in before the ticking coroutine, spawned last, got its first
  // turn, and the count would stay 0.
  int ticks_while_pending = 0;
  // Both tasks use the same engine, whose lock lets the two recognitions run only one after the
  // other.
  for (int i = 0; i < 2; ++i) {
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          results.push_back(co_await (*whisper)->transcribe(samples));
        },
        asio::detached);
  }
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io);
        // The bound ends the ticking after 20000 waits of a millisecond or more even if a result
        // never comes, so this coroutine cannot keep io busy for ever.
        for (int i = 0; i < 20000 && results.size() < 2; ++i) {
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(asio::use_awaitable);
          // Asked again after the wait, because the last result may have arrived during it.
          if (results.size() < 2) ++ticks_while_pending;
        }
      },
      asio::detached);
  // Returns as soon as no work is left; the two minutes only limit a run that hangs, which then
  // shows as a missing result below.
  io.run_for(std::chrono::seconds(120));

  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    ASSERT_TRUE(r.has_value()) << r.error().text();
    EXPECT_EQ(*r, "hello");
  }
  EXPECT_GT(ticks_while_pending, 0);
}

TEST_F(WhisperTinyModel, CreationFailureIsReportedThroughTheTranscriberFactory) {
  BlockingPool pool(1);
  // Creation fails before a LocalWhisper exists, and the engine's error is passed on with its text
  // unchanged.
  auto whisper = local_whisper_new(dir() / "nothing-here.bin", pool);
  ASSERT_FALSE(whisper.has_value());
  EXPECT_EQ(whisper.error().text(),
            "protocol error: model not found: " + (dir() / "nothing-here.bin").string());
}

// Recognition quality needs the real base English model, which cannot be downloaded
// here; point KESTRELON_WHISPER_MODEL at a ggml-base.en.bin to run these.
class WhisperRealModel : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* model = std::getenv("KESTRELON_WHISPER_MODEL");
    // An empty variable counts as unset. GTEST_SKIP returns from SetUp, and the test body is then
    // not run.
    if (model == nullptr || *model == '\0') {
      GTEST_SKIP() << "KESTRELON_WHISPER_MODEL is not set: recognition tests need a real "
                      "ggml-base.en.bin";
    }
    model_ = model;
    for (const char* tool : {"espeak-ng", "sox"}) {
      ChildProgram probe;
      probe.program = tool;
      probe.args = {"--version"};
      probe.limit = std::chrono::seconds(10);
      // Only asks whether run_child gave a result; the exit status is not looked at.
      if (!run_child(probe)) GTEST_SKIP() << "espeak-ng and sox are needed to make speech";
    }
  }

  // Speech of the phrase as 16 kHz mono floats, made with espeak-ng and sox.
  std::vector<float> speak(const std::string& phrase) {
    const auto text = dir_ / "phrase.txt";
    const auto wav = dir_ / "speech.wav";
    const auto raw = dir_ / "speech.f32";
    testing::write_file(text, phrase);
    // espeak-ng writes a WAV file, and sox turns it into bare 32-bit floats at the rate and
    // channel count the engine expects. The order matters, since the second step reads the first
    // one's output.
    const std::vector<std::vector<std::string>> steps = {
        {"espeak-ng", "-f", text.string(), "-w", wav.string()},
        {"sox", wav.string(), "-r", "16000", "-c", "1", "-e", "float", "-b", "32", raw.string()}};
    for (const auto& argv : steps) {
      ChildProgram step;
      step.program = argv.front();
      step.args.assign(argv.begin() + 1, argv.end());
      auto done = run_child(step);
      // A failed step gives an empty vector, which callers must tell apart from speech: the engine
      // would accept it and pad it to a second of silence.
      if (!done || !done->success()) return {};
    }
    const std::string bytes = testing::read_file(raw);
    // The division drops an incomplete sample at the end: 10 bytes give 2 floats, and 8 bytes are
    // copied. memcpy is used because the string's bytes cannot be read as floats directly.
    std::vector<float> samples(bytes.size() / sizeof(float));
    std::memcpy(samples.data(), bytes.data(), samples.size() * sizeof(float));
    return samples;
  }

  std::filesystem::path model_;
  TempDir dir_{"kestrelon-whisper-real"};
};

TEST_F(WhisperRealModel, RecognisesSpokenCallouts) {
  auto engine = whisper_engine_new(model_);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  const auto samples = speak("got him, let's go");
  // Stops here if the speech could not be made, so that a tool failure is not taken for poor
  // recognition.
  ASSERT_FALSE(samples.empty());
  auto text = local_whisper_run(**engine, samples);
  ASSERT_TRUE(text.has_value()) << text.error().text();
  // Compared in lower case, because the model chooses its own capitals. The inner cast is needed
  // since std::tolower is undefined for negative char values other than EOF.
  std::string lower;
  for (char c : *text)
    lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  EXPECT_NE(lower.find("got him"), std::string::npos) << *text;
  EXPECT_NE(lower.find("go"), std::string::npos) << *text;
}

TEST_F(WhisperRealModel, SilenceGivesNoText) {
  auto engine = whisper_engine_new(model_);
  ASSERT_TRUE(engine.has_value()) << engine.error().text();
  // The empty input is padded to one second, while the two seconds of zeros are passed on at full
  // length. Either may yield no segment or a bracketed note; both end as an empty text.
  for (const std::vector<float>& samples :
       {std::vector<float>{}, std::vector<float>(32000, 0.0f)}) {
    auto text = local_whisper_run(**engine, samples);
    ASSERT_TRUE(text.has_value()) << text.error().text();
    EXPECT_EQ(*text, "");
  }
}

}  // namespace
}  // namespace kestrelon
