// The local API under many readers and idle connections, on loopback and bounded in time:
//   figure events_fanout_lost <entries lost, summed over 500 clients that read promptly,
//     at 125 entries a second for 20 s> entries
//   figure idle_connections_held <the most idle connections held while GET /status still
//     answers within 100 ms> connections (the goal is the server's cap)
// Options: --seconds N (default 20), --clients N (default 500).
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "api/server_test_support.hpp"

namespace {

using namespace kestrelon;
using testing_api::Dechunker;
using testing_api::RunningServer;
using testing_api::ScriptedSession;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

std::string entry(int n) {
  // Doubled braces are fmt's escape for literal ones. The number pads the id's last group to
  // twelve digits, so 7 ends in 000000000007, and each entry has its own id and time.
  return fmt::format(
      R"({{"id":"6f1c2a9e-3b7d-4c1e-9a55-{:012}","at_ms":{},"kind":"line","message":"[chuckles] Another flawless rotation, straight into the storm. Bold.","caption":"Another flawless rotation, straight into the storm. Bold.","persona_id":"naturalist","timing":{{"ttft_ms":180,"ttfa_ms":420,"total_ms":2100}}}})",
      n, 1765800000000LL + n);
}

// The socket and request are taken by value because the coroutine outlives the loop that spawns
// it. The counter is a reference, so it must live until the io thread is joined.
asio::awaitable<void> read_events(asio::ip::tcp::socket socket, std::string request,
                                  std::atomic<long>& received) {
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  Dechunker dechunk;
  std::string payload;
  std::vector<char> buf(64 * 1024);
  for (;;) {
    // With as_tuple a closed or failed connection comes back as an error code instead of an
    // exception, and the reader simply ends.
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    payload += dechunk.feed(std::string_view(buf.data(), n));
    std::size_t start = 0, end;
    // A blank line ends an event, and one read may hold several events or only part of one. Only
    // blocks that open with "data: " are counted, so anything else on the stream does not hide a
    // loss.
    while ((end = payload.find("\n\n", start)) != std::string::npos) {
      if (payload.compare(start, 6, "data: ") == 0) received.fetch_add(1);
      start = end + 2;
    }
    // Keeps the unfinished tail: "data: a", a blank line and "data: b" count once, nine bytes are
    // erased, and "data: b" waits for the next read.
    payload.erase(0, start);
  }
}

long fanout_lost(int clients, int seconds) {
  auto session = std::make_shared<ScriptedSession>();
  RunningServer server(session);
  asio::io_context io;
  // Keeps run() from returning even if every reader has ended, so the io thread lasts until
  // stop().
  auto work = asio::make_work_guard(io);
  std::atomic<long> received{0};
  const std::string request =
      "GET /events HTTP/1.1\r\nHost: " + server.host() + "\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < clients; ++i) {
    asio::ip::tcp::socket socket(io);
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::co_spawn(io, read_events(std::move(socket), request, received), asio::detached);
  }
  std::thread reader([&] { io.run(); });
  // Entries emitted before a client has joined would never reach it, so the first one waits for
  // all of them. If the wait fails the run still goes on, and the absent clients' entries count as
  // lost.
  if (!server.wait_for_event_clients(static_cast<std::size_t>(clients))) {
    std::fprintf(stderr, "bench_events: only %zu of %d clients joined\n",
                 server.server().event_clients(), clients);
  }
  // 125 a second is one every 8000 us. The default 20 s gives 2500 entries, or 1 250 000
  // deliveries over 500 clients.
  const int entries = 125 * seconds;
  const auto start = Clock::now();
  for (int n = 0; n < entries; ++n) {
    // Each deadline is counted from the start, not from the previous entry, so a slow emit does
    // not lower the rate: entry 250 is due at 2 s whatever came before.
    std::this_thread::sleep_until(start + std::chrono::microseconds(8000) * n);
    session->emit(entry(n));
  }
  // What is still on its way arrives; a loss is what never does.
  const long expected = static_cast<long>(entries) * clients;
  // Waits at most 500 times 10 ms, about 5 s, and stops early once everything has arrived.
  for (int i = 0; i < 500 && received.load() < expected; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // The work guard and the pending reads would keep run() going, so join() would hang without
  // this.
  io.stop();
  reader.join();
  std::printf("fan-out: %d clients, %d entries each, %ld delivered of %ld\n", clients, entries,
              received.load(), expected);
  return expected - received.load();
}

// Opens idle connections in steps until GET /status takes longer than 100 ms or gets no
// answer; the most connections the server held while it still answered.
std::size_t idle_held() {
  // The server runs in this process, so a connection takes a descriptor at both ends. The soft
  // limit is raised to the hard one to keep descriptors from running out before the server's cap.
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
  }
  auto session = std::make_shared<ScriptedSession>();
  RunningServer server(session);
  // Owning the clients here keeps their connections open until the function returns.
  std::vector<std::unique_ptr<testing_api::Client>> idle;
  std::size_t held = 0;
  // At most 256 steps of 16, so 4096 connections are tried.
  for (int step = 0; step < 256; ++step) {
    for (int i = 0; i < 16; ++i) {
      try {
        idle.push_back(std::make_unique<testing_api::Client>(server.port()));
      } catch (...) {
        // A failed connect ends only this step's batch. The probe below still decides whether to
        // go on.
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    // Read before the probe connects, so the probe is not counted among the idle connections.
    const std::size_t open = server.server().open_connections();
    bool answered = false;
    try {
      testing_api::Client c(server.port(), std::chrono::milliseconds(1000));
      // Started after the connection is made, so the 100 ms cover only the request and its answer.
      const auto t0 = Clock::now();
      const auto r = c.request("GET", "/status");
      answered = r.ok && r.status == 200 && Clock::now() - t0 < std::chrono::milliseconds(100);
    } catch (...) {
    }
    if (!answered) break;
    // Reached only after a timely answer. The maximum matters because the open count can fall
    // between steps.
    held = std::max(held, open);
  }
  std::printf("idle connections: %zu held, cap %zu, %zu opened\n", held,
              server.server().max_connections(), idle.size());
  return held;
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = 20, clients = 500;
  // Arguments are read in pairs: a last flag without a value is ignored, and an unknown flag is
  // skipped along with its value.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--seconds") seconds = std::stoi(argv[i + 1]);
    if (flag == "--clients") clients = std::stoi(argv[i + 1]);
  }
  // Its server and clients are gone once it returns, so they take no descriptors from the idle
  // test.
  const long lost = fanout_lost(clients, seconds);
  std::printf("figure events_fanout_lost %ld entries\n", lost);
  const std::size_t held = idle_held();
  std::printf("figure idle_connections_held %zu connections\n", held);
  return 0;
}
