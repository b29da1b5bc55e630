// The desktop program as a streamer starts it, on a private X server with a keyring that
// answers: the time from the start to the first 200 from /status (warm: the same data
// folder each time, after a first start), the time from the start to the page's first
// paint in the window beside the floor window's own first paint, the same first paint and
// the page's first file with the keyring stopped beside the keyring answering (start for
// start), the memory of the program and its page's processes with the window shown beside
// the same of the floor (a bare window with the program's web view and a small local
// page), and what they do in 20 s at rest with the window hidden: the processor time and
// the context switches summed over every thread of the program and its page's processes (a
// thread woken without a reason shows in the second), with each thread's share.
//
// Memory is counted per process tree: each resident page divided only among the tree's
// own processes that map it, so that what the tree shares with programs outside it counts
// whole, and two trees measured the same way compare.
//
//   bench_desktop [--program <kestrelon-desktop>]   another build's program
//                 [--baseline <kestrelon-desktop>]  the keyring's first paints of another
//                                                   build's program too, start for start
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <unordered_map>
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

// The page frames a process has resident: the mappings with resident pages (from smaps),
// each page's frame from pagemap (readable with its frame numbers by root only).
std::vector<std::uint64_t> resident_frames(pid_t pid) {
  std::vector<std::uint64_t> frames;
  const std::string dir = "/proc/" + std::to_string(pid);
  const int pagemap = ::open((dir + "/pagemap").c_str(), O_RDONLY);
  if (pagemap < 0) return frames;
  const long page = ::sysconf(_SC_PAGESIZE);
  std::ifstream smaps(dir + "/smaps");
  const std::regex header("^([0-9a-f]+)-([0-9a-f]+) ");
  std::uint64_t from = 0, to = 0;
  std::vector<std::uint64_t> entries(4096);
  for (std::string line; std::getline(smaps, line);) {
    std::smatch m;
    if (std::regex_search(line, m, header)) {
      from = std::stoull(m[1].str(), nullptr, 16);
      to = std::stoull(m[2].str(), nullptr, 16);
      continue;
    }
    if (!line.starts_with("Rss:") || std::stol(line.substr(4)) == 0) continue;
    for (std::uint64_t at = from; at < to;) {
      const std::size_t n =
          std::min<std::uint64_t>(entries.size(), (to - at) / static_cast<std::uint64_t>(page));
      const ssize_t got = ::pread(pagemap, entries.data(), n * 8,
                                  static_cast<off_t>(at / static_cast<std::uint64_t>(page) * 8));
      if (got <= 0) break;
      for (std::size_t i = 0; i < static_cast<std::size_t>(got) / 8; ++i) {
        const std::uint64_t e = entries[i];
        const std::uint64_t frame = e & ((1ull << 55) - 1);
        if ((e >> 63) != 0 && frame != 0) frames.push_back(frame);
      }
      at += static_cast<std::uint64_t>(got) / 8 * static_cast<std::uint64_t>(page);
    }
  }
  ::close(pagemap);
  return frames;
}

// Each process's share of the tree's memory, in MB: every resident page divided among the
// tree's mappings of it.
std::map<pid_t, double> tree_shares(const std::vector<pid_t>& tree) {
  std::map<pid_t, std::vector<std::uint64_t>> frames;
  std::unordered_map<std::uint64_t, int> mapped;
  for (pid_t pid : tree) {
    frames[pid] = resident_frames(pid);
    for (std::uint64_t f : frames[pid])
      ++mapped[f];
  }
  const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
  std::map<pid_t, double> shares;
  for (const auto& [pid, own] : frames) {
    double mb = 0;
    for (std::uint64_t f : own)
      mb += page_mb / mapped[f];
    shares[pid] = mb;
  }
  return shares;
}

// The tree's memory at rest, each process's part printed with its system-wide PSS beside.
double tree_memory_mb(std::string_view what, pid_t root) {
  const std::vector<pid_t> tree = process_tree(root);
  double total = 0;
  for (const auto& [pid, mb] : tree_shares(tree)) {
    total += mb;
    std::printf("%s process %-8d %-20s %7.1f MB (pss %.1f MB)\n", std::string(what).c_str(), pid,
                first_line(fs::path("/proc") / std::to_string(pid) / "comm").c_str(), mb,
                pss_mb(pid));
  }
  return total;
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
  Steady::time_point t0;
  std::uint16_t port = 0;
  double startup_ms = -1;
  // The start's own phases (a program that traces them), in ms after the start.
  std::vector<std::pair<std::string, double>> phases;
};

double ms_since(Steady::time_point t0, Steady::time_point t) {
  return std::chrono::duration<double, std::milli>(t - t0).count();
}

// A trace line's phase, its monotonic time (the bench's steady clock) taken as ms after t0.
void note_phase(Run& run, const std::string& line) {
  static const std::regex phase("start phase=(.*) mono_ms=([0-9.]+) ");
  std::smatch m;
  if (!std::regex_search(line, m, phase)) return;
  const double t0_ms = std::chrono::duration<double, std::milli>(run.t0.time_since_epoch()).count();
  run.phases.emplace_back(m[1].str(), std::stod(m[2].str()) - t0_ms);
}

Run start(const std::string& program, const testing::DesktopSession& desktop, const fs::path& data,
          bool hidden) {
  std::vector<std::string> env = desktop.env();
  const std::string home = data.string();
  const std::string on = "1";
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  env = testing::environment_with(env, "KESTRELON_TRACE_START", &on);
  std::vector<std::string> argv{program, "--api-port", "0"};
  if (hidden) argv.push_back("--hidden");
  Run run;
  run.t0 = Steady::now();
  auto started = testing::PipedProgram::start(argv, env);
  if (!started) return run;
  run.program = std::move(*started);
  const std::regex listening("local API listening addr=127\\.0\\.0\\.1:([0-9]+)");
  while (Steady::now() - run.t0 < 30s && run.port == 0) {
    auto line = run.program->next_line(1s);
    if (!line) continue;
    note_phase(run, *line);
    std::smatch m;
    if (std::regex_search(*line, m, listening)) run.port = std::stoi(m[1].str());
  }
  if (run.port == 0) return run;
  const std::string token = testing::read_file(data / "com.fernhollow.kestrelon" / "api_token");
  while (Steady::now() - run.t0 < 30s) {
    if (testing::http_request(run.port, "GET", "/status", {"Authorization: Bearer " + token})
            .status == 200) {
      run.startup_ms = ms_since(run.t0, Steady::now());
      break;
    }
    std::this_thread::sleep_for(1ms);
  }
  return run;
}

// Reads what the program wrote meanwhile (its trace among it), so its output never fills.
void drain(Run& run) {
  while (run.program && run.program->line_waiting())
    if (auto line = run.program->next_line(0ms)) note_phase(run, *line);
}

void stop(Run& run) {
  if (!run.program) return;
  drain(run);
  ::kill(run.program->pid(), SIGTERM);
  run.program->wait(20s);
}

int ignore_x_errors(Display*, XErrorEvent*) {
  return 0;
}

// The largest window shown on the screen, or none.
std::optional<Window> shown_window(Display* x) {
  Window root = 0, parent = 0, *children = nullptr;
  unsigned count = 0;
  if (XQueryTree(x, DefaultRootWindow(x), &root, &parent, &children, &count) == 0)
    return std::nullopt;
  std::optional<Window> best;
  int best_area = 0;
  for (unsigned i = 0; i < count; ++i) {
    XWindowAttributes a{};
    if (XGetWindowAttributes(x, children[i], &a) == 0 || a.map_state != IsViewable) continue;
    if (a.width * a.height > best_area && a.width >= 400) {
      best = children[i];
      best_area = a.width * a.height;
    }
  }
  if (children != nullptr) XFree(children);
  return best;
}

// Whether the window shows a drawn page: ten rows across it hold more than two colours
// (before the page paints, the view is one plain colour).
bool painted(Display* x, Window w) {
  XWindowAttributes a{};
  if (XGetWindowAttributes(x, w, &a) == 0 || a.map_state != IsViewable) return false;
  std::set<unsigned long> colours;
  for (int row = 1; row <= 10; ++row) {
    XImage* image = XGetImage(x, w, 0, a.height * row / 11, static_cast<unsigned>(a.width), 1,
                              AllPlanes, ZPixmap);
    if (image == nullptr) return false;
    for (int col = 0; col < a.width; col += 2)
      colours.insert(XGetPixel(image, col, 0));
    XDestroyImage(image);
  }
  return colours.size() > 2;
}

// The times from the start to the page's first paint in the window and to the program's
// serving of the page's first file (from its start trace), each -1 when it did not come.
struct FirstPaint {
  double paint_ms = -1;
  double first_file_ms = -1;
};

FirstPaint first_paint(const std::vector<std::string>& argv, const testing::DesktopSession& desktop,
                       const fs::path& data) {
  FirstPaint out;
  Display* x = XOpenDisplay(desktop.display().c_str());
  if (x == nullptr) return out;
  XSetErrorHandler(&ignore_x_errors);
  std::vector<std::string> env = desktop.env();
  const std::string home = data.string();
  const std::string on = "1";
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  env = testing::environment_with(env, "KESTRELON_TRACE_START", &on);
  Run run;
  run.t0 = Steady::now();
  auto started = testing::PipedProgram::start(argv, env);
  if (started) {
    run.program = std::move(*started);
    while (Steady::now() - run.t0 < 20s) {
      drain(run);
      if (auto w = shown_window(x); w && painted(x, *w)) {
        out.paint_ms = ms_since(run.t0, Steady::now());
        break;
      }
      std::this_thread::sleep_for(2ms);
    }
  }
  stop(run);
  for (const auto& [phase, ms] : run.phases)
    if (phase == "page first file") out.first_file_ms = ms;
  XCloseDisplay(x);
  return out;
}

double median(std::vector<double> values) {
  if (values.empty()) return -1;
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// The first paints and first files of starts with the keyring running and stopped.
struct KeyringPaints {
  std::vector<double> running_paints, running_files, stopped_paints, stopped_files;

  // One start with the keyring answering, then one with it stopped (as after a suspend).
  void measure(std::string_view what, int round, const std::string& program, pid_t keyring,
               const testing::DesktopSession& desktop, const fs::path& data) {
    const FirstPaint running = first_paint({program, "--api-port", "0"}, desktop, data);
    ::kill(keyring, SIGSTOP);
    const FirstPaint stopped = first_paint({program, "--api-port", "0"}, desktop, data);
    ::kill(keyring, SIGCONT);
    std::printf(
        "%s keyring run %d running paint %.1f ms file %.1f ms, stopped paint %.1f ms "
        "file %.1f ms\n",
        std::string(what).c_str(), round, running.paint_ms, running.first_file_ms, stopped.paint_ms,
        stopped.first_file_ms);
    if (running.paint_ms >= 0) running_paints.push_back(running.paint_ms);
    if (running.first_file_ms >= 0) running_files.push_back(running.first_file_ms);
    if (stopped.paint_ms >= 0) stopped_paints.push_back(stopped.paint_ms);
    if (stopped.first_file_ms >= 0) stopped_files.push_back(stopped.first_file_ms);
  }

  void print(std::string_view prefix) const {
    const std::string p(prefix);
    std::printf("figure %srunning_keyring_first_paint_ms %.1f ms\n", p.c_str(),
                median(running_paints));
    std::printf("figure %sstopped_keyring_first_paint_ms %.1f ms\n", p.c_str(),
                median(stopped_paints));
    std::printf("figure %srunning_keyring_first_file_ms %.1f ms\n", p.c_str(),
                median(running_files));
    std::printf("figure %sstopped_keyring_first_file_ms %.1f ms\n", p.c_str(),
                median(stopped_files));
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::string program = KESTRELON_DESKTOP_PROGRAM;
  std::string baseline;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string_view(argv[i]) == "--program")
      program = argv[++i];
    else if (std::string_view(argv[i]) == "--baseline")
      baseline = argv[++i];
  }
  std::printf("program %s\n", program.c_str());
  auto desktop = testing::DesktopSession::start({.keyring = true});
  if (!desktop) {
    std::printf("no private desktop: %s\n", desktop.error().c_str());
    return 1;
  }
  testing::TempDir dir("kestrelon-bench-desktop");

  // Warm starts: the first one makes the data folder's files, the others find them.
  std::vector<double> startups;
  Run traced;
  for (int i = 0; i < 6; ++i) {
    Run run = start(program, **desktop, dir / "start", false);
    if (i > 0 && run.startup_ms >= 0) startups.push_back(run.startup_ms);
    std::this_thread::sleep_for(1500ms);
    stop(run);
    if (i == 5) traced = std::move(run);
  }
  if (startups.empty()) {
    std::printf("the program did not start\n");
    return 1;
  }
  for (const auto& [phase, ms] : traced.phases)
    std::printf("phase %-20s %7.1f ms\n", phase.c_str(), ms);
  std::printf("figure startup_to_api_ms %.1f ms\n", median(startups));

  // The floor window's first paint beside the program's, start for start: what the
  // window system and the web engine take by themselves.
  std::vector<double> paints, floor_paints;
  for (int i = 0; i < 5; ++i) {
    if (const double ms =
            first_paint({program, "--api-port", "0"}, **desktop, dir / "start").paint_ms;
        ms >= 0)
      paints.push_back(ms);
    if (const double ms = first_paint({KESTRELON_FLOOR_WINDOW}, **desktop, dir / "floor").paint_ms;
        ms >= 0)
      floor_paints.push_back(ms);
  }
  std::printf("figure first_paint_ms %.1f ms\n", median(paints));
  std::printf("figure floor_first_paint_ms %.1f ms\n", median(floor_paints));

  // A keyring that does not answer (stopped, as after a suspend) beside one that does,
  // start for start: the window and its page must not wait for the keyring. A baseline
  // program takes its turn in each round, so that both see the same machine.
  if (const pid_t keyring = (*desktop)->keyring_pid(); keyring > 0) {
    KeyringPaints ours, base;
    // Its data folder warmed as the program's was by the starts above.
    if (!baseline.empty())
      (void)first_paint({baseline, "--api-port", "0"}, **desktop, dir / "base");
    // The start that follows a stopped keyring's finds the keyring still answering what
    // the stopped one asked: the two programs take that place in turn.
    for (int i = 0; i < 5; ++i) {
      const bool base_first = !baseline.empty() && i % 2 == 1;
      if (base_first) base.measure("baseline", i, baseline, keyring, **desktop, dir / "base");
      ours.measure("program", i, program, keyring, **desktop, dir / "start");
      if (!baseline.empty() && !base_first)
        base.measure("baseline", i, baseline, keyring, **desktop, dir / "base");
    }
    ours.print("");
    if (!baseline.empty()) {
      std::printf("baseline %s\n", baseline.c_str());
      base.print("baseline_");
    }
  }

  Run shown = start(program, **desktop, dir / "start", false);
  std::this_thread::sleep_for(10s);
  drain(shown);
  const double tree_mb = tree_memory_mb("tree", shown.program->pid());
  stop(shown);

  double floor_mb = -1;
  {
    auto floor = testing::PipedProgram::start({KESTRELON_FLOOR_WINDOW}, (*desktop)->env());
    if (floor) {
      std::this_thread::sleep_for(10s);
      floor_mb = tree_memory_mb("floor", (*floor)->pid());
      ::kill((*floor)->pid(), SIGTERM);
      (*floor)->wait(20s);
    }
  }
  std::printf("figure tree_pss_mb %.1f MB\n", tree_mb);
  std::printf("figure floor_pss_mb %.1f MB\n", floor_mb);
  std::printf("figure pss_floor_ratio %.3f ratio\n", floor_mb > 0 ? tree_mb / floor_mb : -1.0);

  Run hidden = start(program, **desktop, dir / "start", true);
  // The page boots after the API answers: at rest only once it has.
  std::this_thread::sleep_for(5s);
  drain(hidden);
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
