// A hundred event-stream clients on one server during a burst of a thousand entries:
// emitting never waits for a client, a client that stops reading loses only what the
// broadcast no longer holds for it, and every other client gets every entry in order;
// every frame is one data line or the keep-alive.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/server_test_support.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using testing_api::Dechunker;
using testing_api::RunningServer;
using testing_api::ScriptedSession;
using namespace std::chrono_literals;

constexpr int kClients = 100;
constexpr int kEntries = 1000;
constexpr std::size_t kCapacity = 256;

// Entries large enough that a client which stops reading soon fills what the sockets
// can buffer for it.
std::string entry(int n) {
  return fmt::format(R"({{"id":"{}","kind":"line","message":"{}"}})", n, std::string(4000, 'm'));
}

int entry_number(std::string_view data) {
  const auto at = data.find(R"("id":")");
  return std::stoi(std::string(data.substr(at + 6, 8)));
}

struct Reader {
  std::vector<int> got;
  std::atomic<int> count{0};
  // Frames other than "data: " + one line and the keep-alive ":".
  std::atomic<int> strange{0};
  std::mutex mutex;
};

asio::awaitable<void> read_stream(asio::ip::tcp::socket socket, Reader& reader, std::string request,
                                  std::atomic<bool>* hold) {
  co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
  Dechunker dechunk;
  std::string payload;
  std::vector<char> buf(64 * 1024);
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    while (hold != nullptr && hold->load()) {
      timer.expires_after(5ms);
      co_await timer.async_wait(asio::use_awaitable);
    }
    auto [ec, n] =
        co_await socket.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    payload += dechunk.feed(std::string_view(buf.data(), n));
    std::size_t end;
    while ((end = payload.find("\n\n")) != std::string::npos) {
      const std::string event = payload.substr(0, end);
      payload.erase(0, end + 2);
      if (event == ":") continue;
      if (!event.starts_with("data: ") || event.find('\n') != std::string::npos) {
        ++reader.strange;
        continue;
      }
      std::lock_guard lock(reader.mutex);
      reader.got.push_back(entry_number(event));
      ++reader.count;
    }
  }
}

TEST(EventStreamLoad, HundredClientsAndABurstOfAThousand) {
  auto session = std::make_shared<ScriptedSession>();
  RunningServer server(session);

  asio::io_context clients;
  auto work = asio::make_work_guard(clients);
  std::vector<std::unique_ptr<Reader>> readers;
  std::atomic<bool> stalled_holds{true};
  const std::string request =
      "GET /events HTTP/1.1\r\nHost: " + server.host() + "\r\nAccept: text/event-stream\r\n\r\n";
  for (int i = 0; i < kClients; ++i) {
    readers.push_back(std::make_unique<Reader>());
    asio::ip::tcp::socket socket(clients);
    socket.open(asio::ip::tcp::v4());
    const bool stalled = i == 0;
    if (stalled) {
      // A small window, so the server soon has to wait to write to this client.
      socket.set_option(asio::socket_base::receive_buffer_size(4096));
    }
    socket.connect({asio::ip::address_v4::loopback(), server.port()});
    asio::co_spawn(clients,
                   read_stream(std::move(socket), *readers.back(), request,
                               stalled ? &stalled_holds : nullptr),
                   asio::detached);
  }
  std::thread client_thread([&] { clients.run(); });

  ASSERT_TRUE(server.wait_for_event_clients(kClients));
  // One reader of the session's activity serves every client.
  EXPECT_EQ(session->broadcast.receiver_count(), 1u);

  // The burst goes out in steps of 50, each as fast as emit allows; between steps the
  // reading clients catch up, so that what they may lose is not put to the test.
  std::vector<std::chrono::nanoseconds> emit_times;
  for (int n = 1; n <= kEntries; ++n) {
    const auto before = std::chrono::steady_clock::now();
    session->emit(entry(n));
    emit_times.push_back(std::chrono::steady_clock::now() - before);
    if (n % 50 == 0) {
      for (int wait = 0; wait < 2000; ++wait) {
        bool all = true;
        for (int i = 1; i < kClients; ++i)
          all = all && readers[i]->count >= n;
        if (all) break;
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  // Emitting never waits for a client, the stalled one included (which has not read for
  // the whole burst). Bounds loose enough for a busy machine's preemptions.
  std::chrono::nanoseconds total{0};
  for (const auto t : emit_times)
    total += t;
  std::sort(emit_times.begin(), emit_times.end());
  EXPECT_LT(emit_times[emit_times.size() / 2], 2ms);
  EXPECT_LT(total, 3s);

  for (int i = 1; i < kClients; ++i) {
    std::lock_guard lock(readers[i]->mutex);
    ASSERT_EQ(readers[i]->got.size(), static_cast<std::size_t>(kEntries)) << "client " << i;
    for (int n = 0; n < kEntries; ++n)
      ASSERT_EQ(readers[i]->got[n], n + 1) << "client " << i;
  }

  // The stalled client reads again: it gets what the sockets held, then the newest
  // entries the broadcast still had for it, in order and without any error event.
  stalled_holds = false;
  for (int i = 0; i < 2000; ++i) {
    {
      std::lock_guard lock(readers[0]->mutex);
      if (!readers[0]->got.empty() && readers[0]->got.back() == kEntries) break;
    }
    std::this_thread::sleep_for(5ms);
  }
  {
    std::lock_guard lock(readers[0]->mutex);
    const auto& got = readers[0]->got;
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got.back(), kEntries);
    EXPECT_LT(got.size(), static_cast<std::size_t>(kEntries)) << "the client never fell behind";
    for (std::size_t k = 1; k < got.size(); ++k)
      ASSERT_LT(got[k - 1], got[k]);
    // Everything from the oldest entry the broadcast still held arrived.
    const int first_held = kEntries - static_cast<int>(kCapacity) + 1;
    const auto from = std::find(got.begin(), got.end(), first_held);
    ASSERT_NE(from, got.end());
    EXPECT_EQ(got.end() - from, static_cast<std::ptrdiff_t>(kCapacity));
  }
  // A reader that takes each frame as "data: " + one line got nothing else, the client
  // that fell behind included.
  for (int i = 0; i < kClients; ++i)
    EXPECT_EQ(readers[i]->strange, 0) << "client " << i;

  clients.stop();
  client_thread.join();
}

}  // namespace
}  // namespace kestrelon
