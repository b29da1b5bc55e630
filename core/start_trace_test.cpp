/*
 * Marks two phases, turns the trace on into a temporary file, marks a third and reads the lines
 * back. The order of calls is the test: the tracer cannot be turned off again, so the checks for
 * the silent state must come first.
 */
#include "core/start_trace.hpp"

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

std::vector<std::string> lines_of(std::FILE* f) {
  // The file was just written through this stream, so it must be repositioned before reading.
  std::rewind(f);
  std::vector<std::string> lines;
  char buf[256];
  while (std::fgets(buf, sizeof buf, f) != nullptr)
    lines.emplace_back(buf);
  return lines;
}

// The tracer is one per process: this one case turns it on.
TEST(StartTrace, PhasesBeforeTheSwitchComeOutFirstInOrderThenEachAsItComes) {
  start_trace_mark("before one");
  start_trace_mark("before two");
  EXPECT_FALSE(start_trace_enabled());
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  start_trace_enable(out);
  start_trace_mark("after");
  start_trace_enable(out);  // a second switch repeats nothing
  const std::vector<std::string> lines = lines_of(out);
  std::fclose(out);
  // A second replay would have added the three stored phases again, giving six lines.
  ASSERT_EQ(lines.size(), 3u);
  const std::regex form(
      R"(start phase=([a-z ]+) mono_ms=([0-9]+\.[0-9]{3}) since_first_ms=([0-9]+\.[0-9]{3})\n)");
  const char* names[] = {"before one", "before two", "after"};
  double last = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(lines[i], m, form)) << lines[i];
    EXPECT_EQ(m[1].str(), names[i]);
    const double since = std::stod(m[3].str());
    EXPECT_GE(since, last);
    last = since;
    if (i == 0) {
      // The first phase is its own reference, so its difference is exactly zero.
      EXPECT_EQ(since, 0.0);
    }
  }
}

}  // namespace
}  // namespace kestrelon
