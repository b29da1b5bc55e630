// The game adapters' costs: log rules applied to a busy log, log adapters idling on
// quiet files (the streamer's game needs the processor), a "**" pattern over a large
// tree, catastrophic user rules beside ordinary ones, and one game-state post compared
// with the one before.
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "integrations/games/adapter_registry.hpp"
#include "integrations/games/gsi_compare.hpp"
#include "integrations/games/log_adapter.hpp"
#include "integrations/games/log_paths.hpp"

namespace {

using namespace kestrelon;
namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

class NullSink final : public AdapterSink {
 public:
  std::expected<void, std::string> push_moment(std::string_view,
                                               std::optional<std::string>) override {
    ++pushed;
    return {};
  }
  void emit(ActivityKind, std::string) override {}
  std::size_t pushed = 0;
};

// Time on this thread's processor: a loaded machine then slows the figures less.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The process's share of a core over `seconds`, after half a second for what was just
// started to settle.
double settled_cpu_percent(double seconds) {
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const double cpu0 = process_cpu_seconds();
  const auto t0 = SteadyClock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  const double cpu = process_cpu_seconds() - cpu0;
  const double wall = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  return cpu / wall * 100.0;
}

// Ten rules of the kinds that definitions hold: literal phrases with captures, choices
// of words, anchored timestamps.
std::vector<Rule> realistic_rules() {
  return {
      {R"(\[CHAT\] (?<player>[A-Za-z0-9_]{3,16}) (?<verb>has made the advancement|has completed the challenge|has reached the goal) \[(?<title>[^\]]+)\]$)",
       "advancement", "${player} ${verb} ${title}.", std::nullopt},
      {R"(\[CHAT\] (?<player>[A-Za-z0-9_]{3,16}) (?<how>(?:was (?:slain|shot|blown up|killed)|drowned|died|fell |burned to death|starved to death).*)$)",
       "killed", "${player} ${how}.", 1000},
      {R"(^\d\d:\d\d:\d\d Player (\w+) killed (\w+) with (?<weapon>\w+))", "kill",
       "$1 got $2 with ${weapon}", std::nullopt},
      {R"(You have been slain by (.+))", "killed", "Slain by $1", 2000},
      {R"(Match (won|lost) \((\d+)-(\d+)\))", "victory", "$1 $2-$3", std::nullopt},
      {R"(ACHIEVEMENT UNLOCKED: (.+)$)", "victory", "$1", std::nullopt},
      {R"(\bheadshot\b)", "headshot", std::nullopt, 500},
      {R"(Boss (?<boss>[A-Z][a-z]+) (defeated|has fallen))", "victory", "${boss}", std::nullopt},
      {R"(Extraction (successful|failed))", "victory", "Extraction $1", std::nullopt},
      {R"(^\[\d+:\d+:\d+\] \[[^\]]+/ERROR\]: (.{1,80}))", "fail", "$1", 10000},
  };
}

std::vector<std::string> realistic_lines(std::size_t n) {
  const std::vector<std::string> quiet{
      "[18:03:51] [Render thread/INFO]: Loaded 1271 advancements",
      "[18:03:52] [Server thread/INFO]: Saving chunks for level 'ServerLevel[New "
      "World]'/minecraft:overworld",
      "[18:03:52] [Render thread/WARN]: Received passengers for unknown entity",
      "[18:03:53] [Server thread/INFO]: ThreadedAnvilChunkStorage: All dimensions are saved",
      "[18:03:54] [Render thread/INFO]: [System] [CHAT] Alex joined the game",
      "[18:03:55] [Render thread/INFO]: Sound engine started",
      "[18:03:55] [Worker-Main-3/INFO]: Preparing spawn area: 83%",
  };
  std::vector<std::string> lines;
  lines.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    if (i % 500 == 0) {
      lines.push_back("[18:04:02] [Render thread/INFO]: [System] [CHAT] Steve was slain by Zombie");
    } else {
      lines.push_back(quiet[i % quiet.size()]);
    }
  }
  return lines;
}

double lines_per_second() {
  CompiledRules compiled = compile_rules(realistic_rules());
  if (compiled.error) {
    std::fprintf(stderr, "%s\n", compiled.error->c_str());
    std::exit(1);
  }
  const auto lines = realistic_lines(100'000);
  AdapterStatus status;
  NullSink sink;
  double best = 1e30;
  MonoTime now{};
  for (int round = 0; round < 5; ++round) {
    const double t0 = thread_cpu_seconds();
    for (const std::string& line : lines) {
      now += std::chrono::milliseconds(1);
      apply_rules(compiled.rules, line, now, status, sink);
    }
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  std::printf("10 rules over %zu lines (jit: %s), %zu moments per round\n", lines.size(),
              compiled.rules[0].regex.jit() ? "yes" : "no", sink.pushed / 5);
  return static_cast<double>(lines.size()) / best;
}

// Stops an adapter's thread and waits for it: its status's last error.
std::optional<std::string> stop_adapter(AdapterStatus& status, std::thread& adapter) {
  const std::optional<std::string> error = status.error();
  status.request_stop();
  adapter.join();
  return error;
}

void remove_tree(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

double idle_cpu_percent(double seconds) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrelon-bench-games-" + std::to_string(::getpid()));
  fs::create_directories(dir / "content" / "adapters");
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    const std::string id = "quiet" + std::to_string(i);
    const fs::path log = dir / (id + ".log");
    std::ofstream(log) << "[18:03:51] [Render thread/INFO]: Loaded 1271 advancements\n";
    std::ofstream(dir / "content" / "adapters" / (id + ".json"))
        << R"({"id":")" << id << R"(","name":")" << id
        << R"(","paths":["${KESTRELON_BENCH_UNSET}/nowhere.log",")" << log.string()
        << R"J("],"rules":[{"pattern":"was slain by (.+)","event":"killed"}]})J";
    ids.push_back(id);
  }
  auto sink = std::make_shared<NullSink>();
  double pct = 0;
  {
    AdapterRegistry registry;
    registry.sync({dir / "content"}, ids, sink);
    pct = settled_cpu_percent(seconds);
  }
  remove_tree(dir);
  return pct;
}

// 28 folders of 1000 folders each, as a home folder or a game library holds.
fs::path library_tree(const std::string& name) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrelon-bench-" + name + "-" + std::to_string(::getpid()));
  for (int i = 0; i < 28; ++i)
    for (int j = 0; j < 1000; ++j)
      fs::create_directories(dir / ("library" + std::to_string(i)) / ("item" + std::to_string(j)));
  return dir;
}

// A log adapter whose path is a "**" pattern over a large tree (28 000 folders, as a
// home folder or a game library holds), idling on its quiet file: the share of a core it
// takes, with the pattern walked every cycle (`resolve_every` zero) and as the adapter
// walks it.
struct BroadPattern {
  double walk_ms = 0;
  double every_cycle_pct = 0;
  double adapter_pct = 0;
};

BroadPattern broad_pattern_cpu(double seconds) {
  const fs::path dir = library_tree("broad");
  std::ofstream(dir / "library7" / "item500" / "game.log") << "quiet\n";
  LogAdapter def;
  def.id = "broad";
  def.name = "Broad";
  def.paths = {(dir / "**" / "*.log").string()};
  def.rules = {{"was slain by (.+)", "killed", std::nullopt, std::nullopt}};

  // Limits that let the whole tree be walked, so that the file is found and watched (a
  // slow machine might otherwise stop at the time limit and never find it).
  const GlobLimits whole{10'000'000, std::chrono::seconds(60)};
  BroadPattern out;
  double best = 1e30;
  for (int i = 0; i < 3; ++i) {
    const double t0 = thread_cpu_seconds();
    if (!resolve_log(def, whole).file) std::printf("the broad pattern found no file\n");
    best = std::min(best, thread_cpu_seconds() - t0);
  }
  out.walk_ms = best * 1e3;

  const auto share = [&](std::chrono::steady_clock::duration resolve_every) {
    auto status = std::make_shared<AdapterStatus>();
    auto sink = std::make_shared<NullSink>();
    AdapterTiming timing;
    timing.resolve_every = resolve_every;
    timing.glob = whole;
    std::thread adapter(log_adapter_thread, def, compile_rules(def.rules).rules, status, sink,
                        timing);
    // At rest: measured once the first walk found the file.
    for (int i = 0; i < 6000 && !status->file(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const double pct = settled_cpu_percent(seconds);
    if (const auto error = stop_adapter(*status, adapter))
      std::printf("broad pattern status: %s\n", error->c_str());
    return pct;
  };
  out.every_cycle_pct = share(std::chrono::steady_clock::duration::zero());
  out.adapter_pct = share(AdapterTiming{}.resolve_every);
  remove_tree(dir);
  return out;
}

// A sink that notes when each moment arrived, for the figures of how late lines are.
class TimedSink final : public AdapterSink {
 public:
  std::expected<void, std::string> push_moment(std::string_view,
                                               std::optional<std::string> context) override {
    std::lock_guard lock(mutex_);
    arrived_.emplace_back(context.value_or(""), SteadyClock::now());
    return {};
  }
  void emit(ActivityKind, std::string) override {}
  std::vector<std::pair<std::string, SteadyClock::time_point>> arrived() const {
    std::lock_guard lock(mutex_);
    return arrived_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, SteadyClock::time_point>> arrived_;
};

// The folder a walk of `dir` lists last, and the last one below that: where a file is
// found last.
fs::path last_listed_folder(const fs::path& dir) {
  fs::path last;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.is_directory()) last = entry.path();
  return last;
}

// A "**" pattern over 28 000 folders with its file under the folder that is walked last,
// run as the adapter runs it (its own limits and pace): how long until the file is
// watched (the bound when never), and the share of a core once it is, or for as long as
// it is not.
struct BroadTree {
  double found_s = 0;
  bool found = false;
  double rest_pct = 0;
  std::optional<std::string> error;
};

BroadTree broad_tree_found(double seconds, double bound_s) {
  const fs::path dir = library_tree("tree");
  const fs::path last = last_listed_folder(last_listed_folder(dir));
  std::ofstream(last / "game.log") << "quiet\n";
  LogAdapter def;
  def.id = "tree";
  def.name = "Tree";
  def.paths = {(dir / "**" / "*.log").string()};
  def.rules = {{"was slain by (.+)", "killed", std::nullopt, std::nullopt}};
  auto status = std::make_shared<AdapterStatus>();
  auto sink = std::make_shared<NullSink>();
  BroadTree out;
  const auto t0 = SteadyClock::now();
  std::thread adapter(log_adapter_thread, def, compile_rules(def.rules).rules, status, sink,
                      AdapterTiming{});
  while (!status->file() && SteadyClock::now() - t0 < std::chrono::duration<double>(bound_s))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  out.found = status->file().has_value();
  out.found_s = std::chrono::duration<double>(SteadyClock::now() - t0).count();
  out.rest_pct = settled_cpu_percent(seconds);
  out.error = stop_adapter(*status, adapter);
  remove_tree(dir);
  return out;
}

// Four catastrophic user rules before an ordinary one, on a log that writes 1000 lines a
// second that they backtrack on, and ten marked lines among them: how many marks arrive,
// the latest one's delay, and the adapter's share of a core.
struct EvilRules {
  int marks_seen = 0;
  double worst_late_s = 0;
  double cpu_pct = 0;
  std::optional<std::string> error;
};

EvilRules evil_rules(double run_s) {
  const fs::path dir =
      fs::temp_directory_path() / ("kestrelon-bench-evil-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path log = dir / "evil.log";
  std::ofstream(log) << "start\n";
  LogAdapter def;
  def.id = "evil";
  def.name = "Evil";
  def.paths = {log.string()};
  def.rules = {{"(a+)+$", "a", std::nullopt, std::nullopt},
               {"(a|aa)+c", "b", std::nullopt, std::nullopt},
               {"(.*a){12}x", "c", std::nullopt, std::nullopt},
               {R"(^(\w+\s?)*$)", "d", std::nullopt, std::nullopt},
               {R"(^MARK (\d+)$)", "mark", "$1", std::nullopt}};
  auto status = std::make_shared<AdapterStatus>();
  auto sink = std::make_shared<TimedSink>();
  std::thread adapter(log_adapter_thread, def, compile_rules(def.rules).rules, status, sink,
                      AdapterTiming{});
  for (int i = 0; i < 500 && !status->file(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));

  constexpr int kMarks = 10;
  const std::string evil = std::string(28, 'a') + "!\n";
  std::vector<SteadyClock::time_point> written;
  const double cpu0 = process_cpu_seconds();
  const auto began = SteadyClock::now();
  {
    std::ofstream out(log, std::ios::binary | std::ios::app);
    const int total = static_cast<int>(run_s * 1000);
    for (int n = 0; n < total; n += 10) {
      for (int k = 0; k < 10; ++k)
        out << evil;
      if (n % (total / kMarks) == total / kMarks / 2 && written.size() < kMarks) {
        out << "MARK " << written.size() << "\n";
        written.push_back(SteadyClock::now());
      }
      out.flush();
      std::this_thread::sleep_until(began + std::chrono::milliseconds(n + 10));
    }
  }
  // Late marks are waited for a while after the log stops.
  const auto stopped = SteadyClock::now();
  while (sink->arrived().size() < written.size() &&
         SteadyClock::now() - stopped < std::chrono::seconds(15))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EvilRules out;
  out.cpu_pct = (process_cpu_seconds() - cpu0) /
                std::chrono::duration<double>(SteadyClock::now() - began).count() * 100.0;
  for (const auto& [context, at] : sink->arrived()) {
    const std::size_t i = static_cast<std::size_t>(std::atoi(context.c_str()));
    if (i >= written.size()) continue;
    ++out.marks_seen;
    out.worst_late_s =
        std::max(out.worst_late_s, std::chrono::duration<double>(at - written[i]).count());
  }
  out.error = stop_adapter(*status, adapter);
  remove_tree(dir);
  return out;
}

double gsi_compare_us() {
  const char* base =
      R"({"provider":{"name":"Counter-Strike: Global Offensive","appid":730,"version":13987,"steamid":"76561198000000001","timestamp":1765800000},
    "map":{"mode":"competitive","name":"de_mirage","phase":"live","round":7,"team_ct":{"score":4,"consecutive_round_losses":0,"timeouts_remaining":1,"matches_won_this_series":0},
      "team_t":{"score":3,"consecutive_round_losses":1,"timeouts_remaining":1,"matches_won_this_series":0},"num_matches_to_win_series":0},
    "round":{"phase":"live"},
    "player":{"steamid":"76561198000000001","name":"streamer","observer_slot":1,"team":"CT","activity":"playing",
      "state":{"health":100,"armor":100,"helmet":true,"flashed":0,"smoked":0,"burning":0,"money":2350,"round_kills":%d,"round_killhs":%d,"equip_value":4700},
      "weapons":{"weapon_0":{"name":"weapon_knife","paintkit":"default","type":"Knife","state":"holstered"},
        "weapon_1":{"name":"weapon_m4a1_silencer","paintkit":"default","type":"Rifle","ammo_clip":17,"ammo_clip_max":20,"ammo_reserve":60,"state":"active"},
        "weapon_2":{"name":"weapon_usp_silencer","paintkit":"default","type":"Pistol","ammo_clip":12,"ammo_clip_max":12,"ammo_reserve":24,"state":"holstered"}},
      "match_stats":{"kills":%d,"assists":1,"deaths":3,"mvps":1,"score":19}},
    "auth":{"token":"0123456789abcdef0123456789abcdef"}})";
  auto make = [&](int kills) {
    char buf[4096];
    std::snprintf(buf, sizeof buf, base, kills % 5, kills % 3, kills);
    auto v = json::parse(buf);
    if (!v) std::exit(1);
    return *v;
  };
  const json::Value a = make(5);
  const json::Value b = make(6);
  GsiState state;
  parse_cs2_state(state, a, system_clock());
  std::size_t moments = 0;
  double best = 1e30;
  for (int round = 0; round < 7; ++round) {
    const int calls = 20000;
    const double t0 = thread_cpu_seconds();
    for (int i = 0; i < calls; ++i)
      moments += parse_cs2_state(state, (i % 2) == 0 ? b : a, system_clock()).size();
    best = std::min(best, (thread_cpu_seconds() - t0) / calls);
  }
  std::printf("CS2 post of %zu bytes compared with its baseline (%zu moments)\n",
              json::write(a).size(), moments);
  return best * 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  const double idle_seconds = argc > 1 ? std::atof(argv[1]) : 10.0;
  std::printf("figure log_rules_lines_per_s %.0f lines/s\n", lines_per_second());
  std::printf("figure gsi_compare_us %.2f us\n", gsi_compare_us());
  std::printf("figure adapters_idle_cpu_pct %.3f %%\n", idle_cpu_percent(idle_seconds));
  const BroadPattern broad = broad_pattern_cpu(idle_seconds);
  std::printf("figure broad_pattern_walk_ms %.1f ms\n", broad.walk_ms);
  std::printf("figure broad_pattern_walked_every_cycle_cpu_pct %.2f %%\n", broad.every_cycle_pct);
  std::printf("figure broad_pattern_adapter_cpu_pct %.2f %%\n", broad.adapter_pct);
  std::printf("figure broad_pattern_cpu_ratio %.3f ratio\n",
              broad.adapter_pct / std::max(broad.every_cycle_pct, 1e-9));
  const double bound_s = 40;
  const BroadTree tree = broad_tree_found(idle_seconds, bound_s);
  if (!tree.found)
    std::printf("the 28 000-folder tree's file was not found within %.0f s\n", bound_s);
  if (tree.error) std::printf("28 000-folder tree status: %s\n", tree.error->c_str());
  std::printf("figure broad_tree_found_s %.1f s\n", tree.found_s);
  std::printf("figure broad_tree_rest_cpu_pct %.2f %%\n", tree.rest_pct);
  const EvilRules evil = evil_rules(10);
  if (evil.error) std::printf("catastrophic rules status: %s\n", evil.error->c_str());
  std::printf("figure evil_rules_marks_seen %d of 10\n", evil.marks_seen);
  std::printf("figure evil_rules_worst_mark_late_s %.2f s\n", evil.worst_late_s);
  std::printf("figure evil_rules_cpu_pct %.1f %%\n", evil.cpu_pct);
  return 0;
}
