// The desktop program as a streamer starts it, on a private X server: the time from
// the start to the first 200 from /status, the memory of the program and its page's
// processes with the window shown (proportional set size, so shared libraries count
// once; each process's share beside it), and what they do in 20 s at rest with the
// window hidden: the processor time and the context switches summed over every thread
// of the program and its page's processes (a thread woken without a reason shows in the
// second), with each thread's share.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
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

// One thread's processor time and context switches so far.
struct ThreadUse {
  std::string name;
  double cpu_seconds = 0;
  long switches = 0;
};

std::string first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  std::getline(in, line);
  return line;
}

// Every thread of the processes, by "pid/tid"; the processor time from schedstat (in
// nanoseconds, finer than the clock ticks of stat), the voluntary switches from status.
std::map<std::string, ThreadUse> thread_use(const std::vector<pid_t>& pids) {
  std::map<std::string, ThreadUse> use;
  for (pid_t pid : pids) {
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code ec;
    for (const auto& task : fs::directory_iterator(tasks, ec)) {
      ThreadUse t;
      t.name = std::to_string(pid) + " " + first_line(task.path() / "comm");
      std::istringstream(first_line(task.path() / "schedstat")) >> t.cpu_seconds;
      t.cpu_seconds /= 1e9;
      std::ifstream status(task.path() / "status");
      for (std::string line; std::getline(status, line);) {
        // A thread that gives up the processor by itself sleeps until something wakes it;
        // the switches forced by other programs on a busy machine say nothing of ours.
        if (line.starts_with("voluntary_ctxt_switches:"))
          t.switches += std::stol(line.substr(line.find(':') + 1));
      }
      use[std::to_string(pid) + "/" + task.path().filename().string()] = t;
    }
  }
  return use;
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
  for (pid_t pid : process_tree(shown.program->pid())) {
    const double mb = pss_mb(pid);
    pss += mb;
    std::printf("process %-8d %-20s %7.1f MB\n", pid,
                first_line(fs::path("/proc") / std::to_string(pid) / "comm").c_str(), mb);
  }
  stop(shown);
  std::printf("figure idle_pss_mb %.1f MB\n", pss);

  Run hidden = start(**desktop, dir / "hidden", true);
  // The page boots after the API answers: at rest only once it has.
  std::this_thread::sleep_for(5s);
  const std::vector<pid_t> tree = process_tree(hidden.program->pid());
  const auto before = thread_use(tree);
  const auto t0 = Steady::now();
  std::this_thread::sleep_for(20s);
  const auto after = thread_use(tree);
  const double wall = std::chrono::duration<double>(Steady::now() - t0).count();
  stop(hidden);
  double cpu = 0, switches = 0;
  for (const auto& [id, now] : after) {
    const auto was = before.find(id);
    const double c = now.cpu_seconds - (was == before.end() ? 0 : was->second.cpu_seconds);
    const double n =
        static_cast<double>(now.switches - (was == before.end() ? 0 : was->second.switches));
    cpu += c;
    switches += n;
    if (n > 0)
      std::printf("thread %-8s %-20s %7.3f pct %7.1f switches/s\n", id.c_str(), now.name.c_str(),
                  100.0 * c / wall, n / wall);
  }
  std::printf("figure idle_cpu_pct %.2f pct\n", 100.0 * cpu / wall);
  std::printf("figure idle_wakeups_per_s %.1f per_s\n", switches / wall);
  return 0;
}
