/*
 * Checks token making, keeping and replacing against real files in temporary folders. The cases
 * put something, or nothing, at api_token, call establish_api_token on the folder and compare the
 * returned token with what is then on disk. A usable file must come back trimmed and stay as it
 * was; an unusable one must give way to a fresh token. The last test changes XDG_RUNTIME_DIR for
 * the whole process and puts it back at its end.
 */
#include "shell/api_token.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;

// lstat does not follow a link, so a link left at the path shows its own mode and not its
// target's. If the call fails, the zeroed struct gives 0, which matches no mode expected here.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

void write_private(const fs::path& p, std::string_view text, mode_t mode = 0600) {
  testing::write_file(p, text);
  ::chmod(p.c_str(), mode);
}

TEST(ApiToken, NewTokensAreThirtyTwoHexDigitsAndDiffer) {
  const std::string a = generate_api_token();
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(a, generate_api_token());
}

TEST(ApiToken, AKeptTokenIsTrimmedAndTheFileLeftAlone) {
  struct Case {
    std::string file;
    std::string token;
  };
  const Case cases[] = {
      {"abcdefghij0123456789\n", "abcdefghij0123456789"},
      {"  \t0123456789abcdef\r\n", "0123456789abcdef"},
      // 8 two-byte characters: the limit counts bytes.
      {"\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9",
       "\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9\xc3\xa9"},
  };
  for (const Case& c : cases) {
    // A new folder for each case, so that no token file is left over from the one before.
    testing::TempDir dir;
    write_private(dir / "api_token", c.file);
    EXPECT_EQ(establish_api_token(dir.path()), c.token);
    // Compared with the untrimmed text: trimming applies to the returned token and is not written
    // back.
    EXPECT_EQ(testing::read_file(dir / "api_token"), c.file);
  }
}

TEST(ApiToken, ShortStrangeOrForeignFilesAreReplacedByAPrivateNewOne) {
  testing::TempDir outside;
  // A well-formed token in a private file, so that the link itself is the only reason left to
  // refuse it.
  write_private(outside / "planted", "0123456789abcdef0123456789abcdef");
  struct Case {
    const char* why;
    std::function<void(const fs::path&)> make;
  };
  // Each file breaks one rule only. The short one has 18 bytes on disk but 15 once trimmed, one
  // fewer than the 16 accepted above; the one that is not UTF-8 has 17, so its length is no reason
  // to refuse it.
  const Case cases[] = {
      {"missing", [](const fs::path&) {}},
      {"15 bytes", [](const fs::path& f) { write_private(f, " 0123456789abcde \n"); }},
      {"not UTF-8", [](const fs::path& f) { write_private(f, "0123456789abcdef\xff"); }},
      {"readable by others",
       [](const fs::path& f) { write_private(f, "0123456789abcdef0123", 0644); }},
      {"a link", [&](const fs::path& f) { fs::create_symlink(outside / "planted", f); }},
      {"a folder", [](const fs::path& f) { fs::create_directories(f); }},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const fs::path file = dir / "api_token";
    c.make(file);
    const std::string token = establish_api_token(dir.path());
    if (std::string_view(c.why) == "a folder") {
      // Nothing can be written over a folder: the new token is used for this run.
      EXPECT_EQ(token.size(), 32u) << c.why;
      continue;
    }
    EXPECT_TRUE(std::regex_match(token, std::regex("[0-9a-f]{32}"))) << c.why;
    EXPECT_EQ(testing::read_file(file), token) << c.why;
    EXPECT_FALSE(fs::is_symlink(file)) << c.why;
    EXPECT_EQ(mode_of(file), 0600u) << c.why;
  }
  // The link's target was never written through.
  EXPECT_EQ(testing::read_file(outside / "planted"), "0123456789abcdef0123456789abcdef");
}

TEST(ApiToken, AMissingFolderIsMadePrivate) {
  testing::TempDir dir;
  const fs::path folder = dir / "a" / "b";
  const std::string token = establish_api_token(folder);
  EXPECT_EQ(testing::read_file(folder / "api_token"), token);
  EXPECT_EQ(mode_of(folder), 0700u);
}

TEST(ApiToken, TheFallbackFolderIsThePrivateRuntimeFolderOnly) {
  testing::TempDir dir;
  const fs::path run = dir / "run";
  fs::create_directories(run);
  const char* saved = std::getenv("XDG_RUNTIME_DIR");
  // Copied, because the setenv calls below may invalidate the pointer that getenv returned.
  const std::string keep = saved != nullptr ? saved : "";
  ::chmod(run.c_str(), 0700);
  ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
  EXPECT_EQ(private_runtime_folder(), run / "com.fernhollow.kestrelon");
  ::chmod(run.c_str(), 0755);
  EXPECT_FALSE(private_runtime_folder());
  ::setenv("XDG_RUNTIME_DIR", "relative/run", 1);
  EXPECT_FALSE(private_runtime_folder());
  ::unsetenv("XDG_RUNTIME_DIR");
  EXPECT_FALSE(private_runtime_folder());
  if (saved != nullptr) ::setenv("XDG_RUNTIME_DIR", keep.c_str(), 1);
}

}  // namespace
}  // namespace kestrelon
