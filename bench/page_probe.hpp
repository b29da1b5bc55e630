// For the benches that time the page: the tests' probe program started once on a private
// desktop with a script of the bench's own, and the script's first report.
#pragma once

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "testing/probe_program.hpp"

namespace kestrelon::bench {

// The script's first report (within a minute), the program stopped after it; nothing, with
// the reason printed, when the program did not start or the page did not report. With
// `with_page` the script runs before the page built into the program, else on a bare page.
inline std::optional<json::Value> page_probe_report(std::string_view script, bool with_page) {
#ifndef KESTRELON_BRIDGE_PROBE
  (void)script;
  (void)with_page;
  std::printf("built without the probe program (tests are off)\n");
  return std::nullopt;
#else
  using namespace std::chrono_literals;
  auto probe = testing::ProbeProgram::start({.program = KESTRELON_BRIDGE_PROBE,
                                             .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                                             .script = std::string(script),
                                             .with_page = with_page,
                                             .env = {}});
  if (!probe) {
    std::printf("%s\n", probe.error().c_str());
    return std::nullopt;
  }
  std::optional<json::Value> report = (*probe)->next_report(60s);
  (*probe)->stop(20s);
  if (!report) std::printf("no report from the page\n%s", (*probe)->output().c_str());
  return report;
#endif
}

}  // namespace kestrelon::bench
