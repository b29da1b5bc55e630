#include "core/module_log.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <thread>
#include <vector>

#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

namespace kestrelon {
namespace {

TEST(ModuleLogger, OneLoggerPerNameThatNeverThrows) {
  // A name that someone registered before us is shared, not refused.
  auto theirs = std::make_shared<spdlog::logger>("kestrelon_test::theirs");
  spdlog::register_logger(theirs);
  EXPECT_EQ(&module_logger("kestrelon_test::theirs"), theirs.get());

  // Many threads asking for one new name at once get one logger.
  std::vector<spdlog::logger*> got(8, nullptr);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i)
    threads.emplace_back([&got, i] { got[i] = &module_logger("kestrelon_test::shared"); });
  for (auto& t : threads)
    t.join();
  for (auto* p : got)
    EXPECT_EQ(p, got[0]);
  EXPECT_EQ(got[0]->name(), "kestrelon_test::shared");

  // A registry emptied behind our back neither invalidates our logger nor makes a second
  // registration throw.
  spdlog::drop_all();
  spdlog::logger& again = module_logger("kestrelon_test::shared");
  EXPECT_EQ(&again, got[0]);
  EXPECT_NO_THROW(again.info("still writable"));
  spdlog::register_logger(std::make_shared<spdlog::logger>("kestrelon_test::late"));
  EXPECT_NO_THROW((void)module_logger("kestrelon_test::late"));
  spdlog::drop("kestrelon_test::late");
  spdlog::drop("kestrelon_test::theirs");
}

TEST(ModuleLogger, WritesThroughTheDefaultLoggersSinks) {
  std::ostringstream out;
  auto previous = spdlog::default_logger();
  auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out);
  spdlog::set_default_logger(std::make_shared<spdlog::logger>("kestrelon_test::default", sink));
  module_logger("kestrelon_test::fresh").warn("audio not opened at startup");
  spdlog::set_default_logger(previous);
  EXPECT_NE(out.str().find("audio not opened at startup"), std::string::npos);
  EXPECT_NE(out.str().find("kestrelon_test::fresh"), std::string::npos);
}

}  // namespace
}  // namespace kestrelon
