/*
 * Runs loading and saving against real temporary folders and compares the bytes on disk as well as
 * the settings returned. The cases go from a missing file and a plain round trip to invalid text,
 * a path that cannot be replaced, special files and a process killed while saving. Each test has
 * its own folder, so none depends on another.
 */
#include "shell/settings_file.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(SettingsFile, MissingFileGivesTheDefaultsAndWritesNothing) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  EXPECT_EQ(load_settings(folder), default_settings());
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json"));
  // No data folder: saving succeeds without writing anything.
  EXPECT_TRUE(save_settings(DataFolder(std::nullopt), default_settings()));
}

TEST(SettingsFile, SavedAsPrettyJsonThatLoadsBack) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  SessionSettings settings = default_settings();
  settings.persona_id = "night-owl";
  settings.adapters = {};
  settings.voice_overrides["night-owl"].cartesia = "voice-1";
  ASSERT_TRUE(save_settings(folder, settings));
  const std::string text = read_file(dir / "data" / "settings.json");
  // Pins the order and the indent: persona_id comes first, two spaces in.
  EXPECT_TRUE(text.starts_with("{\n  \"persona_id\": \"night-owl\",\n")) << text.substr(0, 40);
  // No newline follows the closing brace.
  EXPECT_EQ(text.back(), '}');
  EXPECT_NE(text.find("\n  \"adapters\": [],\n"), std::string::npos);
  EXPECT_EQ(load_settings(folder), settings);
  // There was no earlier file, so there was nothing to keep.
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json.bad"));
}

TEST(SettingsFile, InvalidFileIsKeptAsBadBeforeTheFirstOverwrite) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  // The typo is the comma before the closing brace: JSON does not allow it, so the whole text is
  // rejected although each pair is well formed.
  const std::string typo = "{\"persona_id\": \"a\", \"preset_id\": \"b\", \"vibe\": \"funny\",}";
  write_file(dir / "data" / "settings.json", typo);
  EXPECT_EQ(load_settings(folder), default_settings());
  const SettingsLoad load = settings_from_file_text(typo);
  ASSERT_TRUE(load.error);
  // The text has a single line, so the line number is certain; the column is left open.
  EXPECT_NE(load.error->find("line 1 column"), std::string::npos) << *load.error;
  // Loading alone changes nothing on disk.
  EXPECT_EQ(read_file(dir / "data" / "settings.json"), typo);
  EXPECT_FALSE(fs::exists(dir / "data" / "settings.json.bad"));

  SessionSettings first = default_settings();
  first.persona_id = "first";
  ASSERT_TRUE(save_settings(folder, first));
  EXPECT_EQ(read_file(dir / "data" / "settings.json.bad"), typo);
  EXPECT_EQ(load_settings(folder), first);
  // Later saves replace a valid file: the kept copy stays the streamer's own text.
  SessionSettings second = first;
  second.persona_id = "second";
  ASSERT_TRUE(save_settings(folder, second));
  EXPECT_EQ(read_file(dir / "data" / "settings.json.bad"), typo);
  EXPECT_EQ(load_settings(folder), second);
}

TEST(SettingsFile, FailedReplaceKeepsTheOldFileAndReportsTheSystemsText) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  // A folder in the file's place cannot be replaced by a file.
  fs::create_directories(dir / "data" / "settings.json" / "inside");
  auto saved = save_settings(folder, default_settings());
  ASSERT_FALSE(saved);
  EXPECT_FALSE(saved.error().empty());
  EXPECT_TRUE(fs::is_directory(dir / "data" / "settings.json" / "inside"));
  EXPECT_EQ(load_settings(folder), default_settings());
}

// A FIFO would hang the start and a link to /dev/zero would fill the memory: both are
// refused as unreadable, the defaults run, and a save puts a real file in their place.
TEST(SettingsFile, FifoOrDeviceInPlaceOfTheFileGivesTheDefaults) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  fs::create_directories(dir / "data");
  const fs::path file = dir / "data" / "settings.json";
  for (const bool fifo : {true, false}) {
    if (fifo) {
      ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    } else {
      fs::create_symlink("/dev/zero", file);
    }
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(load_settings(folder), default_settings());
    // A load that blocked on the FIFO would never get here; the limit is for one that returns, but
    // only after reading a lot.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    SessionSettings saved = default_settings();
    saved.persona_id = "after";
    ASSERT_TRUE(save_settings(folder, saved));
    // symlink_status does not follow links, so this fails if the save wrote through the link
    // instead of replacing it.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file)));
    EXPECT_EQ(load_settings(folder), saved);
    // Frees the path for the next pass, since create_symlink throws when something is already
    // there.
    fs::remove(file);
  }
}

// A save killed at any moment leaves the old text or the new one, whole.
TEST(SettingsFile, SaveKilledMidwayLeavesOneWholeFile) {
  TempDir dir;
  const DataFolder folder(dir / "data");
  SessionSettings a = default_settings();
  SessionSettings b = default_settings();
  // The names alone come to over 50 kB, which gives a kill a fair chance of landing inside a
  // write. The two lists differ in each entry, so a mixture would equal neither.
  for (int i = 0; i < 4000; ++i) {
    a.adapters.push_back("adapter-a-" + std::to_string(i));
    b.adapters.push_back("adapter-b-" + std::to_string(i));
  }
  ASSERT_TRUE(save_settings(folder, a));
  for (int round = 0; round < 6; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child must not return into the test runner: it ends with _exit, which skips the exit
    // handlers and buffers inherited from the parent.
    if (child == 0) {
      // The file holds a before the first round, so beginning with b makes the very first save a
      // real change.
      for (int i = 0; i < 1000; ++i)
        (void)save_settings(folder, i % 2 == 0 ? b : a);
      ::_exit(0);
    }
    // The waits are 3, 10, 17, 24, 31 and 38 ms, so the kills fall at different points of the
    // saving.
    std::this_thread::sleep_for(std::chrono::milliseconds(3 + 7 * round));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    // Parsed directly, because load_settings would turn a torn file into the defaults and drop the
    // reader's error.
    const SettingsLoad load = settings_from_file_text(read_file(dir / "data" / "settings.json"));
    ASSERT_FALSE(load.error) << "round " << round << ": " << *load.error;
    EXPECT_TRUE(load.settings == a || load.settings == b) << "round " << round;
  }
}

}  // namespace
}  // namespace kestrelon
