// The UI commands through the real web view: the time from a page script's call of
// get_status to its reply, as the page sees it, in the desktop program on a private X
// server. Calls are timed in runs of 50 (the page's clock counts whole milliseconds), 40 runs
// after a warm-up; the figure is the median of the runs' time a call.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kestrelon;
using namespace std::chrono_literals;

constexpr std::string_view kScript = R"JS(
const k = window.__KESTRELON__;
(async () => {
  for (let i = 0; i < 50; ++i) await k.invoke('get_status', {});
  const runs = [];
  for (let r = 0; r < 40; ++r) {
    const t0 = performance.now();
    for (let i = 0; i < 50; ++i) await k.invoke('get_status', {});
    runs.push((performance.now() - t0) / 50);
  }
  runs.sort((a, b) => a - b);
  await k.invoke('probe_report', { median: runs[20], p90: runs[36], max: runs[39] });
})();
)JS";

}  // namespace

int main() {
#ifndef KESTRELON_BRIDGE_PROBE
  std::printf("built without the probe program (tests are off)\n");
  return 1;
#else
  auto desktop = testing::DesktopSession::start({.keyring = true});
  if (!desktop) {
    std::printf("no private desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  testing::TempDir dir("kestrelon-bench-commands");
  testing::write_file(dir / "probe.js", kScript);
  std::vector<std::string> env = (*desktop)->env();
  const std::string home = (dir / "data").string();
  const std::string script = (dir / "probe.js").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  env = testing::environment_with(env, "KESTRELON_PROBE_SCRIPT", &script);
  auto program = testing::PipedProgram::start(
      {KESTRELON_BRIDGE_PROBE, "--api-port", "0", "--hotkeyd", KESTRELON_FAKE_HOTKEYD}, env);
  if (!program) {
    std::printf("the program did not start: %s\n", program.error().c_str());
    return 1;
  }
  std::optional<json::Value> report;
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < end && !report) {
    auto line = (*program)->next_line(1s);
    if (line && line->starts_with("probe ")) {
      if (auto parsed = json::parse(std::string_view(*line).substr(6))) report = *parsed;
    }
  }
  ::kill((*program)->pid(), SIGTERM);
  (*program)->wait(20s);
  if (!report || report->find("median") == nullptr) {
    std::printf("no report from the page\n");
    return 1;
  }
  std::printf("get_status round trips: p90 %.3f ms, slowest run %.3f ms a call\n",
              report->find("p90")->as_number(), report->find("max")->as_number());
  std::printf("figure bridge_roundtrip_ms %.3f ms\n", report->find("median")->as_number());
  return 0;
#endif
}
