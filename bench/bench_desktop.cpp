// The desktop program as a streamer starts it, on a private X server: the time from
// the start to the first 200 from /status, the memory of the program and its page's
// processes with the window shown (proportional set size, so shared libraries count
// once), and the processor time they take in 10 s with the window hidden.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/desktop_session.hpp"
#include "testing/loopback_http.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace kestrelon;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

// The program and every process below it.
std::vector<pid_t> process_tree(pid_t root) {
  std::vector<pid_t> tree{root};
  for (std::size_t i = 0; i < tree.size(); ++i) {
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      std::ifstream stat(entry.path() / "stat");
      std::string line;
      std::getline(stat, line);
      const std::size_t close = line.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(line.substr(close + 2));
      char state = 0;
      pid_t ppid = 0;
      rest >> state >> ppid;
      if (ppid == tree[i]) tree.push_back(std::stoi(name));
    }
  }
  return tree;
}

double pss_mb(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string key;
  long kb = 0;
  while (in >> key) {
    if (key == "Pss:") {
      in >> kb;
      return static_cast<double>(kb) / 1024.0;
    }
  }
  return 0;
}

double cpu_seconds(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

struct Run {
  std::unique_ptr<testing::PipedProgram> program;
  std::uint16_t port = 0;
  double startup_ms = -1;
};

Run start(const testing::DesktopSession& desktop, const fs::path& data, bool hidden) {
  std::vector<std::string> env = desktop.env();
  const std::string home = data.string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  std::vector<std::string> argv{KESTRELON_DESKTOP_PROGRAM, "--api-port", "0"};
  if (hidden) argv.push_back("--hidden");
  Run run;
  const auto t0 = Steady::now();
  auto started = testing::PipedProgram::start(argv, env);
  if (!started) return run;
  run.program = std::move(*started);
  const std::regex listening("local API listening addr=127\\.0\\.0\\.1:([0-9]+)");
  while (Steady::now() - t0 < 30s && run.port == 0) {
    auto line = run.program->next_line(1s);
    std::smatch m;
    if (line && std::regex_search(*line, m, listening)) run.port = std::stoi(m[1].str());
  }
  if (run.port == 0) return run;
  const std::string token = testing::read_file(data / "com.fernhollow.kestrelon" / "api_token");
  while (Steady::now() - t0 < 30s) {
    if (testing::http_request(run.port, "GET", "/status", {"Authorization: Bearer " + token})
            .status == 200) {
      run.startup_ms = std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return run;
}

void stop(Run& run) {
  if (!run.program) return;
  ::kill(run.program->pid(), SIGTERM);
  run.program->wait(20s);
}

}  // namespace

int main() {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  if (!desktop) {
    std::printf("no private desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  testing::TempDir dir("kestrelon-bench-desktop");

  std::vector<double> startups;
  for (int i = 0; i < 5; ++i) {
    Run run = start(**desktop, dir / ("start" + std::to_string(i)), false);
    if (run.startup_ms >= 0) startups.push_back(run.startup_ms);
    stop(run);
  }
  if (startups.empty()) {
    std::printf("the program did not start\n");
    return 1;
  }
  std::sort(startups.begin(), startups.end());
  std::printf("figure startup_to_api_ms %.1f ms\n", startups[startups.size() / 2]);

  Run shown = start(**desktop, dir / "shown", false);
  std::this_thread::sleep_for(10s);
  double pss = 0;
  for (pid_t pid : process_tree(shown.program->pid()))
    pss += pss_mb(pid);
  stop(shown);
  std::printf("figure idle_pss_mb %.1f MB\n", pss);

  Run hidden = start(**desktop, dir / "hidden", true);
  std::this_thread::sleep_for(2s);
  const std::vector<pid_t> tree = process_tree(hidden.program->pid());
  double before = 0, after = 0;
  for (pid_t pid : tree)
    before += cpu_seconds(pid);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(10s);
  for (pid_t pid : tree)
    after += cpu_seconds(pid);
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  stop(hidden);
  std::printf("figure idle_cpu_pct %.2f pct\n", 100.0 * (after - before) / wall);
  return 0;
}
