// The event stream's framing, replay, keep-alive and lag rules, on a scripted session.
#include "api/event_stream.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "api/api_log.hpp"
#include "api/server_test_support.hpp"
#include "testing/log_capture.hpp"

namespace kestrelon {
namespace {

namespace asio = boost::asio;
using testing_api::Client;
using testing_api::Dechunker;
using testing_api::RunningServer;
using testing_api::ScriptedSession;
using namespace std::chrono_literals;

std::string entry(int n) {
  return fmt::format(R"({{"id":"e{}","kind":"status"}})", n);
}

// "data: <json>\n\n", one event as the stream writes it.
std::string framed(std::string_view json) {
  return fmt::format("data: {}\n\n", json);
}

// Splits a stream's payload on its empty lines as the plainest reader does, and takes
// each frame only as "data: " + one line (its data) or the keep-alive ":" alone. Any
// other frame (a second line, a field other than data, another comment) fails the test.
std::vector<std::string> events_of(std::string_view payload) {
  std::vector<std::string> out;
  while (!payload.empty()) {
    const auto end = payload.find("\n\n");
    if (end == std::string_view::npos) break;
    std::string_view frame = payload.substr(0, end);
    payload.remove_prefix(end + 2);
    if (frame == ":") {
      out.emplace_back(frame);
      continue;
    }
    const bool one_data_line =
        frame.starts_with("data: ") && frame.find_first_of("\r\n") == std::string_view::npos;
    EXPECT_TRUE(one_data_line) << "frame: " << frame;
    if (one_data_line) out.emplace_back(frame.substr(6));
  }
  return out;
}

TEST(EventStream, ReplaysTheNewestThirtyThenLiveEntriesOverHttp) {
  auto session = std::make_shared<ScriptedSession>();
  // Entries of nobody's subscription still reach the history.
  for (int i = 1; i <= 250; ++i)
    session->emit(entry(i));
  RunningServer server(session);
  Client client(server.port());
  client.send(client.format("GET", "/events", {}, {}, false));
  Dechunker stream;
  std::string payload;
  while (events_of(payload).size() < 30) {
    const std::string got = client.read_some();
    ASSERT_FALSE(got.empty());
    payload += stream.feed(got);
  }
  EXPECT_NE(stream.head().find("HTTP/1.1 200 OK"), std::string::npos);
  EXPECT_NE(stream.head().find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.head().find("cache-control: no-cache"), std::string::npos);
  // The transcribed speech on this stream is for local readers only.
  EXPECT_EQ(stream.head().find("access-control-allow-origin"), std::string::npos);

  auto events = events_of(payload);
  ASSERT_EQ(events.size(), 30u);
  EXPECT_EQ(events.front(), entry(221));
  EXPECT_EQ(events.back(), entry(250));
  // Each event is its data line and an empty line, with no event name, id or retry field.
  EXPECT_TRUE(payload.starts_with(framed(entry(221)) + framed(entry(222))));

  // Wait until the stream has subscribed, then send live entries.
  ASSERT_TRUE(server.wait_for_event_clients(1));
  session->emit(entry(251));
  session->emit("{\"message\":\"two\\nlines\"}");
  while (events_of(payload).size() < 32) {
    const std::string got = client.read_some();
    ASSERT_FALSE(got.empty());
    payload += stream.feed(got);
  }
  events = events_of(payload);
  EXPECT_EQ(events[30], entry(251));
  EXPECT_EQ(events[31], "{\"message\":\"two\\nlines\"}");
  EXPECT_NE(payload.find(framed(entry(251))), std::string::npos);

  // The session going away ends the stream and its body.
  session->broadcast.close();
  while (!stream.ended()) {
    const std::string got = client.read_some();
    ASSERT_FALSE(got.empty());
    stream.feed(got);
  }
}

// Runs one stream on its own runtime, writing into a list that the test reads.
struct DirectStream {
  asio::io_context io;
  std::mutex mutex;
  std::vector<std::pair<std::chrono::steady_clock::time_point, std::string>> writes;
  std::atomic<bool> gate_open{true};
  std::atomic<int> writes_started{0};
  std::atomic<bool> done{false};
  std::thread thread;

  std::shared_ptr<EventHub> hub;

  DirectStream(std::shared_ptr<ScriptedSession> session, std::chrono::milliseconds keep_alive)
      : hub(std::make_shared<EventHub>(session)) {
    hub->start(io.get_executor());
    asio::co_spawn(
        io,
        [this, keep_alive]() -> asio::awaitable<void> {
          const StreamWrite write =
              [this](const std::vector<SharedText>& pieces) -> asio::awaitable<bool> {
            std::string bytes;
            for (const auto& p : pieces)
              bytes += *p;
            ++writes_started;
            asio::steady_timer t(co_await asio::this_coro::executor);
            while (!gate_open) {
              t.expires_after(1ms);
              co_await t.async_wait(asio::use_awaitable);
            }
            std::lock_guard lock(mutex);
            writes.emplace_back(std::chrono::steady_clock::now(), std::move(bytes));
            co_return true;
          };
          co_await stream_events(hub, write, keep_alive);
          done = true;
        },
        asio::detached);
    thread = std::thread([this] { io.run(); });
  }
  ~DirectStream() {
    hub->stop();
    io.stop();
    thread.join();
  }
  // Each event or comment on its own, whichever write carried it.
  std::vector<std::string> texts() {
    std::lock_guard lock(mutex);
    std::vector<std::string> out;
    for (auto& [at, text] : writes) {
      std::string_view rest = text;
      while (!rest.empty()) {
        const auto end = rest.find("\n\n");
        out.emplace_back(rest.substr(0, end + 2));
        rest.remove_prefix(end + 2);
      }
    }
    return out;
  }
  bool joined() const { return hub->client_count() > 0; }
};

TEST(EventStream, QuietStreamSendsOneKeepAliveEachInterval) {
  auto session = std::make_shared<ScriptedSession>();
  const auto start = std::chrono::steady_clock::now();
  DirectStream stream(session, 150ms);
  std::this_thread::sleep_for(500ms);
  {
    std::lock_guard lock(stream.mutex);
    ASSERT_GE(stream.writes.size(), 2u);
    // The first bytes come one interval after the stream began, not at once, and then
    // one comment per interval.
    EXPECT_GE(stream.writes[0].first - start, 140ms);
    for (std::size_t i = 0; i < stream.writes.size(); ++i) {
      EXPECT_EQ(stream.writes[i].second, ":\n\n");
      if (i > 0) {
        EXPECT_GE(stream.writes[i].first - stream.writes[i - 1].first, 140ms);
      }
    }
  }
}

TEST(EventStream, BusyStreamSendsNoKeepAlive) {
  auto session = std::make_shared<ScriptedSession>();
  // Entries come every 50 ms for longer than one keep-alive interval: the timer must
  // restart after each, so no keep-alive is due.
  DirectStream stream(session, 600ms);
  for (int i = 0; i < 2500 && !stream.joined(); ++i)
    std::this_thread::sleep_for(2ms);
  auto last = std::chrono::steady_clock::now();
  std::chrono::steady_clock::duration longest{};
  for (int i = 0; i < 16; ++i) {
    session->emit(entry(i));
    std::this_thread::sleep_for(50ms);
    const auto now = std::chrono::steady_clock::now();
    longest = std::max(longest, now - last);
    last = now;
  }
  const auto texts = stream.texts();
  std::vector<std::string> data;
  for (const auto& t : texts)
    if (t.starts_with("data: ")) data.push_back(t);
  ASSERT_EQ(data.size(), 16u);
  for (int i = 0; i < 16; ++i)
    EXPECT_EQ(data[i], framed(entry(i)));
  // A machine that stalled this thread for half an interval may really have left the
  // stream quiet for a whole one.
  if (longest < 300ms) {
    EXPECT_EQ(texts.size(), 16u);
  }
}

TEST(EventStream, StalledReaderLosesOnlyWhatIsPastCapacityWithoutNotice) {
  testing::LogCapture logs{&api_log()};
  auto session = std::make_shared<ScriptedSession>();
  DirectStream stream(session, 10s);
  for (int i = 0; i < 2500 && !stream.joined(); ++i)
    std::this_thread::sleep_for(2ms);
  stream.gate_open = false;
  session->emit(entry(0));  // taken by the stream, which then stalls in its write
  for (int i = 0; i < 2500 && stream.writes_started == 0; ++i)
    std::this_thread::sleep_for(2ms);
  ASSERT_EQ(stream.writes_started, 1);
  for (int i = 1; i <= 600; ++i)
    session->emit(entry(i));
  stream.gate_open = true;
  for (int i = 0; i < 2500 && stream.texts().size() < 257; ++i)
    std::this_thread::sleep_for(2ms);
  std::this_thread::sleep_for(50ms);
  const auto texts = stream.texts();
  // The entry in hand, then the newest 256 the queue still held; nothing in between and
  // no word of the gap on the stream.
  ASSERT_EQ(texts.size(), 257u);
  EXPECT_EQ(texts[0], framed(entry(0)));
  EXPECT_EQ(texts[1], framed(entry(345)));
  EXPECT_EQ(texts.back(), framed(entry(600)));
  std::string all;
  for (const auto& t : texts)
    all += t;
  EXPECT_EQ(events_of(all).size(), 257u);
  // It goes on with later entries.
  session->emit(entry(601));
  for (int i = 0; i < 2500 && stream.texts().size() < 258; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(stream.texts().size(), 258u);
  EXPECT_EQ(stream.texts().back(), framed(entry(601)));
  // The loss is the log's: one line for the gap, with the count.
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("[info]"), std::string::npos) << logged;
  EXPECT_NE(logged.find("event stream client fell behind missed=344"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("fell behind"), logged.rfind("fell behind")) << logged;
}

TEST(EventStream, FramingOfOneEvent) {
  EXPECT_EQ(frame_event(R"({"id":"a"})"), "data: {\"id\":\"a\"}\n\n");
  EXPECT_EQ(kKeepAliveComment, ":\n\n");
}

}  // namespace
}  // namespace kestrelon
