// The page's boot in the real web view: the time from the navigation to the session view
// drawn with its first status (the status card names the status's persona), in the
// desktop program on a private X server. The probe program shows the page built in, with
// a script placed before the page's own that notes the moment from the page's first
// mutation on and reloads the page; the first load (a new web process) is shown apart,
// the figure is the median of the 15 reloads after it.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench/page_probe.hpp"
#include "core/json.hpp"

namespace {

using namespace kestrelon;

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
  const std::optional<json::Value> report = bench::page_probe_report(kScript, true);
  if (!report) return 1;
  const json::Value* times = report->find("times");
  if (times == nullptr || !times->is_array() || times->as_array().size() < 2) {
    std::printf("no times in the page's report: %s\n", json::write(*report).c_str());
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
}
