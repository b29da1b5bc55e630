// The program's log file refuses whatever is not a plain file of its own name, and keeps
// one older file when it grows past its size.
#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include <spdlog/logger.h>

#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

TEST(LogFile, OnlyARegularFileOfItsOwnNameIsOpened) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& dir)> make;
  };
  const std::vector<Case> cases = {
      {"link to a file",
       [](const fs::path& log, const fs::path& dir) {
         write_file(dir / "elsewhere.txt", "keep");
         fs::create_symlink(dir / "elsewhere.txt", log);
       }},
      {"link to nowhere",
       [](const fs::path& log, const fs::path& dir) {
         fs::create_symlink(dir / "missing.txt", log);
       }},
      {"fifo",
       [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); }},
      {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); }},
      {"device",
       [](const fs::path& log, const fs::path&) { fs::create_symlink("/dev/null", log); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path log = dir / "kestrelon.log";
    c.make(log, dir.path());
    const auto started = std::chrono::steady_clock::now();
    auto sink = open_log_file_sink(log, 1000);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(1));
    ASSERT_FALSE(sink);
    EXPECT_TRUE(sink.error().starts_with(log.string() + ": ")) << sink.error();
    EXPECT_FALSE(fs::exists(dir / "missing.txt"));
    if (fs::exists(dir / "elsewhere.txt")) {
      EXPECT_EQ(read_file(dir / "elsewhere.txt"), "keep");
    }
  }

  // A FIFO with a reader waiting on it is refused too, without a write into it.
  TempDir dir;
  const fs::path fifo = dir / "kestrelon.log";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  EXPECT_FALSE(open_log_file_sink(fifo, 1000));
  ::close(reader);
}

TEST(LogFile, AppendsAndKeepsOneOlderFile) {
  TempDir dir;
  const fs::path log = dir / "kestrelon.log";
  write_file(log, "earlier run\n");
  auto sink = open_log_file_sink(log, 100);
  ASSERT_TRUE(sink) << sink.error();
  spdlog::logger logger("test", *sink);
  logger.set_pattern("%v");
  logger.info("first line of this run");
  EXPECT_EQ(read_file(log), "earlier run\nfirst line of this run\n");
  for (int i = 0; i < 10; ++i)
    logger.info("line {} of a run that outgrows its file", i);
  EXPECT_EQ(rotated_log_name(log), dir / "kestrelon.1.log");
  EXPECT_LE(fs::file_size(log), 100u);
  EXPECT_LE(fs::file_size(dir / "kestrelon.1.log"), 100u);
  EXPECT_NE(read_file(log).find("line 9 of"), std::string::npos);

  // A link put in the older file's place is replaced, not written through.
  fs::remove(dir / "kestrelon.1.log");
  write_file(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", dir / "kestrelon.1.log");
  for (int i = 0; i < 5; ++i)
    logger.info("line {} of a run that outgrows its file", i);
  EXPECT_EQ(read_file(dir / "target.txt"), "keep");
  EXPECT_FALSE(fs::is_symlink(dir / "kestrelon.1.log"));
}

// The older name taken by a folder: the file cannot be renamed, so it starts again in
// place instead of growing past its limit, and standard error says so once. When the file
// itself is then replaced by a link, it is no longer written, and that is said once too.
TEST(LogFile, StaysWithinItsLimitWhenItCannotBeRenamed) {
  TempDir dir;
  const fs::path log = dir / "kestrelon.log";
  fs::create_directory(dir / "kestrelon.1.log");
  auto sink = open_log_file_sink(log, 200);
  ASSERT_TRUE(sink) << sink.error();
  spdlog::logger logger("test", *sink);
  logger.set_pattern("%v");
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i)
    logger.info("line {} of a run whose older file cannot be kept", i);
  std::string said = ::testing::internal::GetCapturedStderr();
  EXPECT_LE(fs::file_size(log), 200u);
  EXPECT_NE(read_file(log).find("line 99 of"), std::string::npos);
  EXPECT_TRUE(fs::is_directory(dir / "kestrelon.1.log"));
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find(log.string() + ": cannot be renamed to kestrelon.1.log: "), std::string::npos)
      << said;

  fs::remove(log);
  write_file(dir / "target.txt", "keep");
  fs::create_symlink(dir / "target.txt", log);
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 100; ++i)
    logger.info("line {} of a run whose file went bad", i);
  said = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(read_file(dir / "target.txt"), "keep");
  EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << said;
  EXPECT_NE(said.find("is a link; the log file is no longer written"), std::string::npos) << said;
}

}  // namespace
}  // namespace kestrelon
