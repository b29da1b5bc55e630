#include "core/file_read.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Files that would hang a plain read (a FIFO without a writer), grow it without end (a
// link to /dev/zero) or hold far more than any file of ours, next to the ordinary cases.
TEST(FileRead, ReadsOnlyRegularFilesUpToTheCap) {
  TempDir dir;
  write_file(dir / "plain.json", "{\"a\": 1}");
  write_file(dir / "empty.json", "");
  write_file(dir / "big.json", std::string(64, 'x'));
  fs::create_directory(dir / "folder.json");
  ASSERT_EQ(::mkfifo((dir / "fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.json");
  fs::create_symlink(dir / "plain.json", dir / "link.json");

  struct Case {
    const char* name;
    std::size_t limit;
    const char* bytes;  // when read
    const char* error;  // text() when not
  };
  const Case cases[] = {
      {"plain.json", kReadFileLimit, "{\"a\": 1}", nullptr},
      {"link.json", kReadFileLimit, "{\"a\": 1}", nullptr},
      {"empty.json", kReadFileLimit, "", nullptr},
      {"big.json", 64, "xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx", nullptr},
      {"big.json", 63, nullptr, "too large (more than 63 bytes)"},
      {"fifo.json", kReadFileLimit, nullptr, "not a regular file"},
      {"zero.json", kReadFileLimit, nullptr, "not a regular file"},
      {"folder.json", kReadFileLimit, nullptr, "Is a directory (os error 21)"},
      {"missing.json", kReadFileLimit, nullptr, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    const auto start = std::chrono::steady_clock::now();
    auto read = read_regular_file(dir / c.name, c.limit);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2)) << c.name;
    if (c.bytes != nullptr) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(*read, c.bytes) << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
  EXPECT_TRUE(read_regular_file(dir / "missing.json").error().missing());
  EXPECT_FALSE(read_regular_file(dir / "fifo.json").error().missing());
  EXPECT_EQ(read_whole_file(dir / "fifo.json").error(), "not a regular file");
  EXPECT_EQ(read_regular_file(dir / "missing.json").error().description(),
            "No such file or directory");
}

// A file that holds a secret: only one of this user's own, under its own name, that
// nobody else may touch, is read; the private read keeps the cap and the FIFO rule.
TEST(FileRead, APrivateReadTakesOnlyThisUsersOwnClosedFile) {
  TempDir dir;
  auto make = [&](const char* name, std::string_view bytes, fs::perms mode) {
    write_file(dir / name, bytes);
    fs::permissions(dir / name, mode);
  };
  using P = fs::perms;
  make("own", "secret", P::owner_read | P::owner_write);
  make("read_only", "secret", P::owner_read);
  make("group_read", "secret", P::owner_read | P::owner_write | P::group_read);
  make("others_write", "secret", P::owner_read | P::owner_write | P::others_write);
  make("big", std::string(64, 'x'), P::owner_read | P::owner_write);
  fs::create_symlink(dir / "own", dir / "link");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  make("foreign", "secret", P::owner_read | P::owner_write);
  // Only the superuser can give a file away; elsewhere that case is left out.
  const bool foreign = ::chown((dir / "foreign").c_str(), ::geteuid() + 1, ::getegid()) == 0;

  struct Case {
    const char* name;
    std::size_t limit;
    const char* error;  // text(), or nullptr when read
  };
  const Case cases[] = {
      {"own", 64, nullptr},
      {"read_only", 64, nullptr},
      {"group_read", 64, "not private to this user"},
      {"others_write", 64, "not private to this user"},
      {"foreign", 64, "not private to this user"},
      {"link", 64, "Too many levels of symbolic links (os error 40)"},
      {"fifo", 64, "not a regular file"},
      {"big", 63, "too large (more than 63 bytes)"},
      {"missing", 64, "No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    if (std::string_view(c.name) == "foreign" && !foreign) continue;
    auto read = read_regular_file(dir / c.name, c.limit, FileAccess::private_to_user);
    if (c.error == nullptr) {
      ASSERT_TRUE(read) << c.name << ": " << read.error().text();
      EXPECT_EQ(*read, "secret") << c.name;
    } else {
      ASSERT_FALSE(read) << c.name;
      EXPECT_EQ(read.error().text(), c.error) << c.name;
    }
  }
  // Without the option the same link and shared files are read.
  EXPECT_EQ(read_regular_file(dir / "link").value_or(""), "secret");
  EXPECT_EQ(read_regular_file(dir / "group_read").value_or(""), "secret");
}

}  // namespace
}  // namespace kestrelon
