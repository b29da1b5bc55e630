// The hotkey daemon's latency and footprint, on a private Xvfb against a loopback
// recorder standing in for the local API:
//   figure hotkey_to_request_ms <median time from the XTest key event to the request at
//                                the recorder, over 200 presses> ms
//   figure hotkeyd_idle_rss_mb <resident memory of the idle daemon after start-up> MB
//
// Twenty bindings (Ctrl+A to Ctrl+T) take turns, so that no press falls inside its
// binding's 250 ms repeat guard.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/desktop_session.hpp"
#include "testing/fake_server.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

// Last: Xlib's macros would change the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

namespace {

using namespace kestrelon;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Holds Ctrl down with synthetic key events, presses one bound letter after another, and times how
// long each press takes to reach the daemon's output and the recorder. The handler stamps each
// request on arrival into a list that the mutex guards, and the main loop reads that list. The
// loop is strictly serial: a new press starts only after the line and the request of the previous
// one have come, which is what ties the newest arrival to the current press. Memory is read before
// the first key event, so it reflects a daemon that has handled no press.
constexpr int kBindings = 20;
constexpr int kPresses = 200;

// Finds the VmRSS line in /proc and converts its kB to MB; stod skips the padding and stops at the
// unit, so "VmRSS:  5120 kB" gives 5.0. Returns -1 if the file or the line is absent.
double rss_mb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

}  // namespace

int main() {
  auto desktop = testing::DesktopSession::start({.width = 640, .height = 480});
  if (!desktop) {
    std::cerr << "bench_hotkeyd: " << desktop.error() << "\n";
    return 1;
  }
  std::mutex mutex;
  std::vector<Clock::time_point> arrivals;
  testing::FakeServer api;
  api.on_http("POST", "/trigger", [&](const testing::RecordedRequest&) {
    {
      std::lock_guard lock(mutex);
      arrivals.push_back(Clock::now());
    }
    return testing::FakeReply::text(200, R"({"status":"queued"})");
  });
  auto arrived = [&] {
    std::lock_guard lock(mutex);
    return arrivals.size();
  };

  testing::TempDir dir("kestrelon-bench-hotkeyd");
  std::string file = R"({"bindings": [)";
  for (int i = 0; i < kBindings; ++i) {
    // The doubled braces are fmt's escapes for literal ones. For i = 1 this appends ,{"keys":
    // "Ctrl+B", "action": "trigger", "event": "e1"}.
    file += fmt::format(R"({}{{"keys": "Ctrl+{}", "action": "trigger", "event": "e{}"}})",
                        i ? "," : "", static_cast<char>('A' + i), i);
  }
  file += "]}";
  testing::write_file(dir / "hotkeys.json", file);
  auto daemon = testing::PipedProgram::start(
      {KESTRELON_HOTKEYD, "--bindings", (dir / "hotkeys.json").string(), "--api", api.base_url(),
       "--watch-stdin"},
      desktop.value()->env());
  if (!daemon) {
    std::cerr << "bench_hotkeyd: " << daemon.error() << "\n";
    return 1;
  }
  auto& d = **daemon;
  const auto ready = d.next_line(10s);
  // An empty optional differs from any string, so a timeout fails here just as a wrong count does.
  if (ready != fmt::format(R"({{"type":"ready","count":{}}})", kBindings)) {
    std::cerr << "bench_hotkeyd: no ready line: " << ready.value_or("(none)") << d.err() << "\n";
    return 1;
  }
  std::this_thread::sleep_for(500ms);
  const double idle_rss = rss_mb(d.pid());

  Display* x = XOpenDisplay(desktop.value()->display().c_str());
  if (x == nullptr) {
    std::cerr << "bench_hotkeyd: cannot open the display\n";
    return 1;
  }
  const KeyCode ctrl = XKeysymToKeycode(x, XK_Control_L);
  std::vector<KeyCode> letters;
  for (int i = 0; i < kBindings; ++i)
    letters.push_back(XKeysymToKeycode(x, XK_a + i));
  // Ctrl stays down until the loop is over, so that every letter arrives as a Ctrl combination.
  // Xlib buffers requests, hence the flush after each event.
  XTestFakeKeyEvent(x, ctrl, True, 0);
  XFlush(x);
  std::vector<double> latencies, line_latencies;
  for (int i = 0; i < kPresses; ++i) {
    const KeyCode key = letters[static_cast<std::size_t>(i % kBindings)];
    const auto sent = Clock::now();
    XTestFakeKeyEvent(x, key, True, 0);
    XFlush(x);
    // Waiting here first does not inflate the request latency, because the handler takes its own
    // time stamp.
    const auto line = d.next_line(3s);
    line_latencies.push_back(
        std::chrono::duration<double, std::milli>(Clock::now() - sent).count());
    if (!line || line->find(R"("type":"press")") == std::string::npos) {
      std::cerr << "bench_hotkeyd: press " << i << " gave no press line\n";
      return 1;
    }
    const auto deadline = sent + 3s;
    // The count is cumulative: press 0 waits for 1 arrival, press 199 for 200. The deadline runs
    // from the key event, so time spent waiting for the line is part of the 3 s.
    while (arrived() < static_cast<std::size_t>(i + 1) && Clock::now() < deadline) {
      std::this_thread::sleep_for(50us);
    }
    XTestFakeKeyEvent(x, key, False, 0);
    XFlush(x);
    if (arrived() < static_cast<std::size_t>(i + 1)) {
      std::cerr << "bench_hotkeyd: press " << i << " never reached the recorder\n";
      return 1;
    }
    {
      std::lock_guard lock(mutex);
      latencies.push_back(
          std::chrono::duration<double, std::milli>(arrivals.back() - sent).count());
    }
    // Every binding comes round again after 20 presses of 15 ms: past its repeat guard.
    std::this_thread::sleep_for(15ms);
  }
  XTestFakeKeyEvent(x, ctrl, False, 0);
  XFlush(x);
  XCloseDisplay(x);
  std::sort(latencies.begin(), latencies.end());
  // With 200 sorted samples, p50 is index 100 and p90 is index 180.
  fmt::print("hotkey_to_request: p50 {:.3f} ms, p90 {:.3f} ms, max {:.3f} ms over {} presses\n",
             latencies[latencies.size() / 2], latencies[latencies.size() * 9 / 10],
             latencies.back(), latencies.size());
  std::sort(line_latencies.begin(), line_latencies.end());
  fmt::print("hotkey_to_press_line: p50 {:.3f} ms\n", line_latencies[line_latencies.size() / 2]);
  fmt::print("figure hotkey_to_request_ms {:.3f} ms\n", latencies[latencies.size() / 2]);
  fmt::print("figure hotkeyd_idle_rss_mb {:.2f} MB\n", idle_rss);
  d.close_stdin();
  d.wait();
  return 0;
}
