#include "audio/stingers.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "core/wav.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A one-sample WAV whose single value tells the files apart after decoding.
void wav(const fs::path& p, float marker) {
  const std::vector<std::uint8_t> w = write_wav(std::vector<float>{marker}, 22050, 1);
  testing::write_file(p, std::string(w.begin(), w.end()));
}

float marker(const PickedStinger& s) {
  return s.clip.samples.at(0);
}

std::vector<float> picks(StingerLibrary& lib, std::string_view set, std::string_view event, int n,
                         ManualClock& clock) {
  std::vector<float> out;
  for (int i = 0; i < n; ++i) {
    auto s = pick_stinger(lib, set, event);
    out.push_back(s ? std::round(marker(*s) * 10) : -1.0f);
    clock.advance(1s);
  }
  return out;
}

TEST(StingerLibrary, LoadsASetFolder) {
  testing::TempDir dir;
  wav(dir / "kill" / "02.wav", 0.2f);
  wav(dir / "kill" / "01.wav", 0.1f);
  wav(dir / "kill" / "03.WAV", 0.3f);  // upper-case extension: not a stinger
  testing::write_file(dir / "kill" / "notes.txt", "not audio");
  wav(dir / "death" / "01.wav", 0.5f);
  testing::write_file(dir / "death" / "01.txt", "  You died!\n");
  testing::write_file(dir / "death" / "02.wav", "corrupt bytes");
  fs::create_directories(dir / "death" / "folder.wav");  // named like audio: skipped
  wav(dir / "stray.wav", 0.9f);                          // not inside an event folder
  fs::create_directory_symlink(dir / "kill", dir / "linked");

  StingerLibrary lib;
  EXPECT_EQ(load_stinger_set(lib, dir.path(), "set-a"), 3u);
  EXPECT_TRUE(has_stinger_set(lib, "set-a"));
  EXPECT_FALSE(has_stinger_set(lib, "set-"));
  EXPECT_FALSE(pick_stinger(lib, "set-a", "linked"));
  EXPECT_FALSE(pick_stinger(lib, "set-a", "stray"));

  auto first = pick_stinger(lib, "set-a", "kill");
  ASSERT_TRUE(first);
  EXPECT_NEAR(marker(*first), 0.1f, 1e-4);
  EXPECT_EQ(first->caption, "");
  EXPECT_EQ(first->clip.sample_rate, 22050u);
  auto death = pick_stinger(lib, "set-a", "death");
  ASSERT_TRUE(death);
  EXPECT_EQ(death->caption, "You died!");

  EXPECT_EQ(load_stinger_set(lib, dir / "missing", "set-b"), 0u);
  EXPECT_FALSE(has_stinger_set(lib, "set-b"));
}

TEST(StingerLibrary, PicksTheMostRestedStinger) {
  ManualClock clock;
  StingerLibrary lib(clock);
  for (float m : {0.1f, 0.2f, 0.3f})
    insert_stinger(lib, "s", "kill", AudioClip{{m}, 22050, 1}, "");
  // Fresh ones in order, then always the one that rested longest.
  EXPECT_EQ(picks(lib, "s", "kill", 5, clock), (std::vector<float>{1, 2, 3, 1, 2}));

  StingerLibrary other(clock);
  for (float m : {0.1f, 0.2f, 0.3f})
    insert_stinger(other, "s", "kill", AudioClip{{m}, 22050, 1}, "");
  EXPECT_EQ(picks(other, "s", "kill", 1, clock), std::vector<float>{1});
  EXPECT_EQ(picks(other, "s", "kill", 2, clock), (std::vector<float>{2, 3}));

  // Equal idle times fall back to fewer plays, then list order.
  StingerLibrary same(clock);
  for (float m : {0.1f, 0.2f})
    insert_stinger(same, "s", "e", AudioClip{{m}, 22050, 1}, "");
  pick_stinger(same, "s", "e");
  pick_stinger(same, "s", "e");  // both played at the same instant, once each
  clock.advance(1s);
  EXPECT_EQ(picks(same, "s", "e", 1, clock), std::vector<float>{1});

  EXPECT_FALSE(pick_stinger(lib, "s", "death"));
  EXPECT_FALSE(pick_stinger(lib, "t", "kill"));
}

TEST(StingerLibrary, ReloadAndRemoveTouchOnlyTheirSet) {
  testing::TempDir dir;
  wav(dir / "kill" / "01.wav", 0.1f);
  wav(dir / "kill" / "02.wav", 0.2f);
  ManualClock clock;
  StingerLibrary lib(clock);
  ASSERT_EQ(load_stinger_set(lib, dir.path(), "S"), 2u);
  ASSERT_EQ(load_stinger_set(lib, dir.path(), "T"), 2u);
  EXPECT_EQ(picks(lib, "S", "kill", 1, clock), std::vector<float>{1});
  // A reload replaces the set, every stinger fresh again.
  ASSERT_EQ(load_stinger_set(lib, dir.path(), "S"), 2u);
  EXPECT_EQ(picks(lib, "S", "kill", 2, clock), (std::vector<float>{1, 2}));

  remove_stinger_set(lib, "S");
  EXPECT_FALSE(has_stinger_set(lib, "S"));
  EXPECT_FALSE(pick_stinger(lib, "S", "kill"));
  EXPECT_TRUE(has_stinger_set(lib, "T"));
  EXPECT_EQ(picks(lib, "T", "kill", 1, clock), std::vector<float>{1});
}

TEST(StingerLibrary, ListsAudioFilesByExactExtension) {
  testing::TempDir dir;
  for (const char* name : {"a.mp3", "b.wav", "c.Wav", "d.wav.txt", ".wav", "e"})
    testing::write_file(dir / name, "");
  std::vector<std::string> names;
  for (const fs::path& p : list_audio_files(dir.path()))
    names.push_back(p.filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a.mp3", "b.wav"}));
}

}  // namespace
}  // namespace kestrelon
