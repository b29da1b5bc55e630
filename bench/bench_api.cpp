// Load on the local API with wrk, beside nginx serving a static file of the same size,
// all on loopback and bounded in time: GET /status and POST /trigger, 64 connections for
// 10 s each. Prints:
//   figure status_vs_nginx_rps_ratio <our GET /status rps / nginx rps> ratio
//   figure trigger_p99_ms <p99 latency of POST /trigger> ms
//   figure trigger_p99_vs_nginx_p99_ratio <POST /trigger p99 / nginx's static-file p99> ratio
//     (with every connection always busy the absolute p99 is queueing, so it is compared)
// and fails when wrk reports any error or non-2xx reply. The routes run on the live
// session with its main loop, as in the program.
//
// Options: --seconds N (default 10), --connections N (default 64), --threads N (runtime
// threads of our server and nginx workers; default half the cores, at most 4).
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "api/server.hpp"
#include "core/child_process.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"

namespace {

using namespace kestrelon;
namespace fs = std::filesystem;
namespace asio = boost::asio;

constexpr std::string_view kPersona =
    R"({"id":"host","name":"Host","tagline":"t","role":"a co-host","tone":["dry"],"voice":{}})";
// trigger.lua posts the event "kill", so that key has to stay in this preset.
constexpr std::string_view kPreset = R"({"id":"arena","name":"Arena","description":"d",
"player_term":"player","events":{"kill":{"description":"a kill","priority":"high"},
"death":{"description":"died"},"ace":{"description":"ace","priority":"urgent"},
"loot":{"description":"loot","priority":"low"}}})";

// The parent directories come first because ofstream does not create them. The stream is a
// temporary, so the file is flushed and closed before the function returns.
void write_text(const fs::path& path, std::string_view text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// The live session over a small content tree, running its main loop, with no output
// device and no providers: every released batch ends in an error entry, as it would on
// a machine without keys.
std::shared_ptr<Session> bench_session(const fs::path& dir, const asio::any_io_executor& ex) {
  write_text(dir / "content/personas/host.json", kPersona);
  write_text(dir / "content/presets/arena.json", kPreset);
  SessionSettings settings = default_settings();
  settings.persona_id = "host";
  settings.preset_id = "arena";
  SessionOptions options;
  options.executor = ex;
  // Each attempt to open an output gets an error value naming the requested device.
  options.open_output_stream = [](std::string_view device, float) {
    return std::expected<std::shared_ptr<OutputStream>, AudioError>(
        std::unexpected(AudioError::no_such_output(std::string(device))));
  };
  auto made = session_new({dir / "content"}, settings, std::move(options));
  // The null pointer is the only sign of failure; main tests it before using the session.
  if (!made) return nullptr;
  session_start(*made);
  return *made;
}

// Binding to port 0 lets the kernel choose a free port. The acceptor closes on return, so nginx
// can listen on that number, which its config needs in advance.
std::uint16_t free_port() {
  asio::io_context io;
  asio::ip::tcp::acceptor a(io, {asio::ip::address_v4::loopback(), 0});
  return a.local_endpoint().port();
}

// Tries one blocking connect. The error_code overload turns a refused connection into false rather
// than an exception, which lets main poll with it.
bool port_open(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  boost::system::error_code ec;
  s.connect({asio::ip::address_v4::loopback(), port}, ec);
  return !ec;
}

// Blocks the calling thread, so other threads must already be running the server's io_context.
// Returns what follows the first blank line, or an empty string when there is none; the status
// code is not looked at.
std::string http_get_body(std::uint16_t port, const std::string& path) {
  asio::io_context io;
  asio::ip::tcp::socket s(io);
  s.connect({asio::ip::address_v4::loopback(), port});
  const std::string req =
      fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", path, port);
  asio::write(s, asio::buffer(req));
  std::string all;
  boost::system::error_code ec;
  // "Connection: close" in the request makes end of file the normal end of this read, and ec
  // absorbs it.
  asio::read(s, asio::dynamic_buffer(all), ec);
  const auto head_end = all.find("\r\n\r\n");
  return head_end == std::string::npos ? std::string() : all.substr(head_end + 4);
}

// p99_ms stays empty when wrk's output has no readable 99% row. text keeps the raw output so that
// main can print it beside an error.
struct Run {
  double rps = 0;
  std::optional<double> p99_ms;
  long errors = 0;
  std::string text;
  // CPU time this process (the server) spent per request: steadier than latency on a
  // shared machine.
  double cpu_us_per_request = 0;
};

// RUSAGE_SELF covers all threads of this process but not its children, so the CPU time of wrk and
// nginx stays out.
double process_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  // Whole seconds and microseconds are summed apart, so no carry is needed: 1 s + 900000 us and 0
  // s + 300000 us give 1 + 1.2 = 2.2.
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Whether the program can be started at all (its own answer does not matter).
bool can_start(const std::string& program) {
  ChildProgram p;
  p.program = program;
  p.args = {"-v"};
  p.limit = std::chrono::seconds(10);
  return run_child(p).has_value();
}

// Runs wrk to its end and reads the figures out of its printed report. An empty script leaves
// wrk's default GET. wrk refuses fewer connections than threads, so with -t2 connections must be
// at least 2.
Run wrk(const std::string& url, int connections, int seconds, const std::string& script) {
  ChildProgram program;
  program.program = "wrk";
  program.args = {"-t2",
                  fmt::format("-c{}", connections),
                  fmt::format("-d{}s", seconds),
                  "--timeout",
                  "5s",
                  "--latency"};
  // The limit has to exceed the measured time: a 10 s run may take 70 s before it is cut off.
  program.limit = std::chrono::seconds(seconds + 60);
  if (!script.empty()) {
    program.args.push_back("-s");
    program.args.push_back(script);
  }
  program.args.push_back(url);
  Run run;
  const double cpu_before = process_cpu_seconds();
  auto outcome = run_child(program);
  // If the child fails, its error text takes the place of the report; with no rate in it, the run
  // is counted as an error below.
  run.text = outcome ? outcome->out + outcome->err : outcome.error();
  const double cpu = process_cpu_seconds() - cpu_before;
  std::smatch m;
  if (std::regex_search(run.text, m, std::regex(R"(Requests/sec:\s+([0-9.]+))"))) {
    run.rps = std::stod(m[1]);
  }
  // Matches the 99% row of the --latency table and converts it to milliseconds: 850us gives 0.85,
  // 1.20s gives 1200. Another unit does not match and leaves p99_ms empty.
  if (std::regex_search(run.text, m, std::regex(R"(\n\s+99%\s+([0-9.]+)(us|ms|s))"))) {
    const double v = std::stod(m[1]);
    run.p99_ms = m[2] == "us" ? v / 1000 : m[2] == "ms" ? v : v * 1000;
  }
  if (std::regex_search(run.text, m, std::regex(R"(Non-2xx or 3xx responses:\s+([0-9]+))"))) {
    run.errors += std::stol(m[1]);
  }
  // wrk prints this line only when a counter is nonzero. Groups 1 to 4 are added up, so "connect
  // 0, read 3, write 0, timeout 2" adds 5; group 0 would be the whole match.
  if (std::regex_search(run.text, m,
                        std::regex(R"(Socket errors: connect ([0-9]+), read ([0-9]+), write )"
                                   R"(([0-9]+), timeout ([0-9]+))"))) {
    for (int i = 1; i <= 4; ++i)
      run.errors += std::stol(m[i]);
  }
  // A run without a rate would otherwise pass as free of errors.
  if (run.rps == 0) run.errors += 1;
  // CPU time over the estimated request count: 5 s of CPU at 20000 req/s for 10 s is 5000000 /
  // 200000 = 25 us.
  if (run.rps > 0) run.cpu_us_per_request = cpu * 1e6 / (run.rps * seconds);
  return run;
}

// Owns one nginx master process: the constructor starts it without waiting for it to listen, the
// destructor ends it. The html and tmp directories under dir must exist beforehand.
class Nginx {
 public:
  Nginx(const fs::path& dir, std::uint16_t port, unsigned workers) {
    // nginx does not create the directory of its error log.
    fs::create_directories(dir / "logs");
    // Doubled braces are fmt's escape for literal ones, and the arguments fill the placeholders by
    // position. Every path lies under dir, so nginx needs none of its system directories. The
    // temporary stream closes here, so the config is complete before the fork.
    std::ofstream(dir / "nginx.conf") << fmt::format(
        "worker_processes {};\n"
        "pid {}/nginx.pid;\n"
        "error_log {}/logs/error.log;\n"
        "events {{ worker_connections 1024; }}\n"
        "http {{\n"
        "  access_log off;\n"
        "  client_body_temp_path {}/tmp; proxy_temp_path {}/tmp; fastcgi_temp_path {}/tmp;\n"
        "  uwsgi_temp_path {}/tmp; scgi_temp_path {}/tmp;\n"
        "  default_type application/json;\n"
        "  server {{ listen 127.0.0.1:{}; location / {{ root {}/html; }} }}\n"
        "}}\n",
        workers, dir.string(), dir.string(), dir.string(), dir.string(), dir.string(), dir.string(),
        dir.string(), port, dir.string());
    // "daemon off" keeps the master as this direct child, so pid_ is the process to signal and
    // wait for. If exec fails the child exits with 127, and main notices only that the port never
    // opens.
    pid_ = ::fork();
    if (pid_ == 0) {
      // nginx ends with the benchmark, also when a time limit kills it.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      ::execlp("nginx", "nginx", "-p", dir.c_str(), "-c", (dir / "nginx.conf").c_str(), "-g",
               "daemon off;", static_cast<char*>(nullptr));
      ::_exit(127);
    }
  }
  ~Nginx() {
    // After a failed fork pid_ is -1, and kill(-1) would signal every process it may reach.
    // SIGQUIT asks nginx for a graceful end; the wait reaps it before main deletes its directory.
    if (pid_ > 0) {
      ::kill(pid_, SIGQUIT);
      ::waitpid(pid_, nullptr, 0);
    }
  }

 private:
  pid_t pid_ = -1;
};

}  // namespace

int main(int argc, char** argv) {
  int seconds = 10;
  int connections = 64;
  int thread_option = 0;
  // Options are read as name and value pairs; an unknown pair is skipped, and so is a last name
  // without a value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string a = argv[i];
    if (a == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (a == "--connections") connections = std::stoi(argv[i + 1]);
    if (a == "--threads") thread_option = std::stoi(argv[i + 1]);
  }
  if (!can_start("wrk") || !can_start("nginx")) {
    std::cerr << "bench_api: wrk and nginx are needed (tools/install-deps)\n";
    return 1;
  }
  ::signal(SIGPIPE, SIG_IGN);

  // 16 cores give 4 threads, 6 give 3, and 1 core or an unknown count (0) gives 1. nginx gets the
  // same number of workers, which keeps the comparison even.
  const unsigned threads =
      thread_option > 0 ? static_cast<unsigned>(thread_option)
                        : std::max(1u, std::min(4u, std::thread::hardware_concurrency() / 2));
  const std::string token = "bench-token-0123456789abcdef";
  // mkdtemp replaces the X's in place, so it needs a writable string.
  std::string tmpl = (fs::temp_directory_path() / "kestrelon-bench-api-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  asio::io_context io;
  // Keeps io.run() from returning while no work is pending; io.stop() ends it at the close.
  auto work = asio::make_work_guard(io);
  std::shared_ptr<Session> session = bench_session(dir, io.get_executor());
  if (!session) {
    std::cerr << "bench_api: the session could not be built\n";
    return 1;
  }
  // Port 0 lets the system choose; the address is later built from server->port().
  auto bound = ApiServer::bind(io.get_executor(), ApiState{token, make_api_session(session)}, 0);
  if (!bound) {
    std::cerr << "bench_api: bind failed: " << bound.error().message() << "\n";
    return 1;
  }
  auto server = *bound;
  asio::co_spawn(
      io, [server]() -> asio::awaitable<void> { (void)co_await server->serve(); }, asio::detached);
  // The serve coroutine first runs once these threads do, so they must start before the GET below,
  // which blocks the main thread.
  std::vector<std::thread> pool;
  for (unsigned i = 0; i < threads; ++i)
    pool.emplace_back([&io] { io.run(); });

  // mkdtemp creates the directory for its owner alone, but nginx started as root serves from
  // workers under another account, which must be able to enter and read it.
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  fs::create_directories(dir / "html");
  fs::create_directories(dir / "tmp");
  // Only the length of this reply matters: the static file is filled with as many x's, so both
  // servers send bodies of equal size.
  const std::string status_body = http_get_body(server->port(), "/status");
  std::ofstream(dir / "html/status.json") << std::string(status_body.size(), 'x');
  fs::permissions(dir / "html", fs::perms::owner_all | fs::perms::group_read |
                                    fs::perms::group_exec | fs::perms::others_read |
                                    fs::perms::others_exec);
  const std::string lua = (dir / "trigger.lua").string();
  std::ofstream(lua) << "wrk.method = \"POST\"\n"
                        "wrk.body = '{\"event\":\"kill\",\"source\":\"hotkey\"}'\n"
                        "wrk.headers[\"Content-Type\"] = \"application/json\"\n"
                        "wrk.headers[\"Authorization\"] = \"Bearer " +
                            token + "\"\n";

  // The block below ends nginx's lifetime before the server stops and the directory goes.
  int status = 0;
  {
    const std::uint16_t nginx_port = free_port();
    Nginx nginx(dir, nginx_port, threads);
    // Waits about 2 s at most: 200 tries, 10 ms apart.
    for (int i = 0; i < 200 && !port_open(nginx_port); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!port_open(nginx_port)) {
      std::cerr << "bench_api: nginx did not start\n";
      status = 1;
    } else {
      // The three runs follow one another, so they do not compete for the cores.
      const Run base =
          wrk(fmt::format("http://127.0.0.1:{}/status.json", nginx_port), connections, seconds, "");
      const Run ours =
          wrk(fmt::format("http://127.0.0.1:{}/status", server->port()), connections, seconds, "");
      const Run trigger = wrk(fmt::format("http://127.0.0.1:{}/trigger", server->port()),
                              connections, seconds, lua);
      // An error changes the exit status but does not hold back the figures below.
      for (const auto* r : {&base, &ours, &trigger}) {
        if (r->errors != 0) {
          std::cerr << "bench_api: wrk reported errors:\n" << r->text << "\n";
          status = 1;
        }
      }
      // The other latencies tell the machine's share of the trigger's from ours.
      fmt::print("nginx static {} bytes: {:.0f} req/s, p99 {:.3f} ms\n", status_body.size(),
                 base.rps, base.p99_ms.value_or(-1));
      // nginx's line has no CPU figure because its process is not measured.
      fmt::print("GET /status: {:.0f} req/s, p99 {:.3f} ms, {:.1f} us of server CPU each\n",
                 ours.rps, ours.p99_ms.value_or(-1), ours.cpu_us_per_request);
      fmt::print("POST /trigger: {:.0f} req/s, p99 {:.3f} ms, {:.1f} us of server CPU each\n",
                 trigger.rps, trigger.p99_ms.value_or(-1), trigger.cpu_us_per_request);
      fmt::print("figure status_vs_nginx_rps_ratio {:.3f} ratio\n",
                 base.rps > 0 ? ours.rps / base.rps : 0.0);
      // -1 marks a missing p99; the ratio after it is then left out altogether.
      fmt::print("figure trigger_p99_ms {:.3f} ms\n", trigger.p99_ms.value_or(-1));
      if (trigger.p99_ms && base.p99_ms && *base.p99_ms > 0) {
        fmt::print("figure trigger_p99_vs_nginx_p99_ratio {:.3f} ratio\n",
                   *trigger.p99_ms / *base.p99_ms);
      }
    }
  }
  server->stop();
  // Makes run() return in each thread despite the work guard; without it the joins would hang.
  io.stop();
  for (auto& t : pool)
    t.join();
  std::error_code ec;
  // With the error_code overload a failed cleanup neither throws nor alters the exit status.
  fs::remove_all(dir, ec);
  return status;
}
