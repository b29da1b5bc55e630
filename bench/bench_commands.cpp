// The UI commands through the real web view: the time from a page script's call of
// get_status to its reply, as the page sees it, in the desktop program on a private X
// server. Calls are timed in runs of 50 (the page's clock counts whole milliseconds), 40 runs
// after a warm-up; the figure is the median of the runs' time a call.
#include <cstdio>
#include <optional>
#include <string>

#include "bench/page_probe.hpp"
#include "core/json.hpp"

namespace {

using namespace kestrelon;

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
  const std::optional<json::Value> report = bench::page_probe_report(kScript, false);
  if (!report) return 1;
  if (report->find("median") == nullptr) {
    std::printf("no median in the page's report: %s\n", json::write(*report).c_str());
    return 1;
  }
  std::printf("get_status round trips: p90 %.3f ms, slowest run %.3f ms a call\n",
              report->find("p90")->as_number(), report->find("max")->as_number());
  std::printf("figure bridge_roundtrip_ms %.3f ms\n", report->find("median")->as_number());
  return 0;
}
