/*
 * Checks the durable writer against real files in a temporary folder: what the target holds and
 * which mode it has around commit(), what is left after a failure, and which leftovers the sweep
 * removes. Counting the folder's entries is how the tests see that no temporary file stayed
 * behind. The sweep test uses the pid of a child that has exited as its gone writer.
 */
#include "core/durable_file.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using kestrelon::testing::read_file;
using kestrelon::testing::TempDir;
using kestrelon::testing::write_file;

// The mask drops the file type bits, so the result compares directly with 0600 or 0644.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

std::size_t entries(const fs::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir))
    ++n;
  return n;
}

TEST(DurableFile, ReplacesTheTargetWholeWithItsFinalModeFromTheStart) {
  // open() takes the umask's bits out of the mode; with 022 the public 0644 stays whole, while 077
  // would make it 0600.
  const mode_t old_mask = ::umask(022);
  TempDir dir;
  const fs::path token = dir / "api_token";
  write_file(token, "old token that is long enough");
  // The old file is wider than 0600, so the later check shows that the mode comes from the new
  // file.
  ASSERT_EQ(::chmod(token.c_str(), 0644), 0);

  // The temporary file is private from the moment it exists, before any byte is in it.
  auto file = DurableFile::create(token, kFileModePrivate);
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(file->temporary_path().parent_path(), dir.path());
  EXPECT_EQ(mode_of(file->temporary_path()), 0600u);
  ASSERT_TRUE(file->write("0123456789abcdef"));
  ASSERT_TRUE(file->write("0123456789abcdef"));
  // Both writes have gone to the temporary file only.
  EXPECT_EQ(read_file(token), "old token that is long enough");
  ASSERT_TRUE(file->commit());
  EXPECT_EQ(read_file(token), "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(mode_of(token), 0600u);
  EXPECT_EQ(entries(dir.path()), 1u);

  ASSERT_TRUE(write_file_durable(dir / "settings.json", "{}\n"));
  EXPECT_EQ(read_file(dir / "settings.json"), "{}\n");
  EXPECT_EQ(mode_of(dir / "settings.json"), 0644u);
  ::umask(old_mask);
}

TEST(DurableFile, AFailureLeavesTheTargetAndNoTemporaryFile) {
  TempDir dir;
  // A folder in the target's place cannot be replaced by a file.
  fs::create_directory(dir / "clips");
  // The steps before the rename succeed, so this covers the removal of the temporary file after a
  // failed rename.
  auto over_folder = write_file_durable(dir / "clips", "x");
  ASSERT_FALSE(over_folder);
  EXPECT_NE(over_folder.error().find("clips"), std::string::npos) << over_folder.error();
  EXPECT_TRUE(fs::is_directory(dir / "clips"));
  EXPECT_EQ(entries(dir.path()), 1u);

  // Here create() fails already, as the folder for the temporary file does not exist.
  auto no_folder = write_file_durable(dir / "missing" / "set.json", "x");
  ASSERT_FALSE(no_folder);
  EXPECT_NE(no_folder.error().find("No such file"), std::string::npos) << no_folder.error();

  // Dropped without a commit: nothing appears and nothing is left behind.
  {
    auto file = DurableFile::create(dir / "clip.txt");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  EXPECT_FALSE(fs::exists(dir / "clip.txt"));
  EXPECT_EQ(entries(dir.path()), 1u);
}

// What a killed writer left is cleared at the next start; what a running process is
// writing, and every other file, stays.
TEST(DurableFile, StaleTemporariesOfGoneProcessesAreRemoved) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(0);
  // Until it is reaped, the exited child still exists for kill(), and its marks would be kept.
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  const std::string dead = std::to_string(child);
  const std::string self = std::to_string(::getpid());

  TempDir dir;
  const fs::path data = dir / "data";
  const std::vector<std::string> gone = {
      "settings.json.tmp." + dead + ".3",
      "clips/c.tmp." + dead + ".7.tmp.wav",
      "clips/c.tmp." + dead + ".7.title.txt",
      "clips/c.tmp." + dead + ".7.tmp.wav.tmp." + dead + ".8",
      "a/b/c/deep.json.tmp." + dead + ".1",
  };
  // Pid 1 runs: its mark stays.
  const std::vector<std::string> kept = {
      "settings.json",
      "settings.json.tmp." + self + ".1",
      "settings.json.tmp.1.0",
      "clips/x.tmp.wav",
      "notes.tmp.abc.1",
      "half.tmp." + dead,
      "a/b/c/d/deeper.json.tmp." + dead + ".1",
  };
  for (const auto& name : gone)
    write_file(data / name, "x");
  // Among these, half has no second number, notes has no numeric pid, and deeper lies one level
  // below the depth of 3.
  for (const auto& name : kept)
    write_file(data / name, "x");
  write_file(dir / "outside", "x");
  fs::create_symlink(dir / "outside", data / ("link.tmp." + dead + ".2"));
  // Following this link would lead the sweep to the file inside, which bears a gone pid and must
  // stay.
  fs::create_symlink(dir.path(), data / ("linked.tmp." + dead + ".5"));
  write_file(dir / ("inside.tmp." + dead + ".1"), "x");

  EXPECT_EQ(remove_stale_temporaries(data, 3), gone.size());
  for (const auto& name : gone)
    EXPECT_FALSE(fs::exists(data / name)) << name;
  for (const auto& name : kept)
    EXPECT_TRUE(fs::exists(data / name)) << name;
  // symlink_status looks at the link itself, where exists() on the path would look at its target.
  EXPECT_TRUE(fs::exists(fs::symlink_status(data / ("link.tmp." + dead + ".2"))));
  EXPECT_TRUE(fs::exists(dir / ("inside.tmp." + dead + ".1")));
  EXPECT_EQ(remove_stale_temporaries(dir / "missing", 3), 0u);

  // The marks this process hands out are its own and never repeat.
  const std::string a = temporary_mark(), b = temporary_mark();
  EXPECT_NE(a, b);
  EXPECT_TRUE(a.starts_with(".tmp." + self + ".")) << a;
}

}  // namespace
}  // namespace kestrelon
