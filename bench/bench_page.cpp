// The page's boot in the real web view: the time from the navigation to the session view
// drawn with its first status (the status card names the status's persona), in the
// desktop program on a private X server. The probe program shows the page built in, with
// a script placed before the page's own that notes the moment from the page's first
// mutation on and reloads the page; the first load (a new web process) is shown apart,
// the figure is the median of the 15 reloads after it.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/probe_program.hpp"

namespace {

using namespace kestrelon;
using namespace std::chrono_literals;

// The times so far travel across reloads in window.name.
constexpr std::string_view kScript = R"JS(
const runs = 16;
const shown = () => {
  const card = document.querySelector('[data-testid="status-card"]');
  return card && document.querySelector('[data-testid="now-narrating"]') && card.children[1].textContent !== '—';
};
const booted = () => {
  const times = window.name.startsWith('[') ? JSON.parse(window.name) : [];
  times.push(performance.now());
  if (times.length < runs) {
    window.name = JSON.stringify(times);
    location.reload();
  } else {
    window.name = '';
    void window.__KESTRELON__.invoke('probe_report', { times });
  }
};
new MutationObserver((_, observer) => {
  if (!shown()) return;
  observer.disconnect();
  booted();
}).observe(document, { childList: true, subtree: true, characterData: true });
)JS";

}  // namespace

int main() {
#ifndef KESTRELON_BRIDGE_PROBE
  std::printf("built without the probe program (tests are off)\n");
  return 1;
#else
  auto probe = testing::ProbeProgram::start({.program = KESTRELON_BRIDGE_PROBE,
                                             .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                                             .script = std::string(kScript),
                                             .with_page = true,
                                             .env = {}});
  if (!probe) {
    std::printf("%s\n", probe.error().c_str());
    return 1;
  }
  std::optional<json::Value> report = (*probe)->next_report(60s);
  (*probe)->stop(20s);
  const json::Value* times = report ? report->find("times") : nullptr;
  if (times == nullptr || !times->is_array() || times->as_array().size() < 2) {
    std::printf("no report from the page\n%s", (*probe)->output().c_str());
    return 1;
  }
  std::vector<double> reloads;
  for (std::size_t i = 1; i < times->as_array().size(); ++i)
    reloads.push_back(times->as_array()[i].as_number());
  std::sort(reloads.begin(), reloads.end());
  std::printf("page boot: first load %.0f ms, reloads %.0f to %.0f ms\n",
              times->as_array()[0].as_number(), reloads.front(), reloads.back());
  std::printf("figure page_boot_ms %.0f ms\n", reloads[reloads.size() / 2]);
  return 0;
#endif
}
