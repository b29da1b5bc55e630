// Who makes room when local programs without the token fill the API: crafted crowds of
// loopback connections beside the clients that matter.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "api/crowd_test_support.hpp"
#include "api/server_test_support.hpp"
#include "core/clock.hpp"
#include "testing/eventually.hpp"

namespace kestrelon::room_test {
namespace {

using namespace std::chrono_literals;
using testing_api::Client;
using testing_api::connect_to;
using testing_api::Crowd;
using testing_api::Reply;
using testing_api::RunningServer;
using testing_api::ScriptedSession;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "r00m-t0ken-0123456789abcdef";

std::string bearer() {
  return "Authorization: Bearer " + std::string(kToken);
}

bool wait_open(RunningServer& server, std::size_t n) {
  for (int i = 0; i < 2000 && server.server().open_connections() < n; ++i)
    std::this_thread::sleep_for(5ms);
  return server.server().open_connections() >= n;
}

std::string get(const RunningServer& server, std::string_view path) {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n";
}

std::string post_head(const RunningServer& server, std::string_view path, std::size_t length,
                      std::string_view extra = {}) {
  return fmt::format(
      "POST {} HTTP/1.1\r\nHost: {}\r\n{}Content-Type: application/json\r\nContent-Length: "
      "{}\r\n\r\n",
      path, server.host(), extra, length);
}

std::string game_body() {
  return R"({"auth":{"token":")" + std::string(kToken) +
         R"("},"provider":{"name":"Counter-Strike 2"},"round":{"phase":"live"}})";
}

// At the cap the connection that came first of those that have shown nothing makes room,
// whatever it is doing; a connection that showed the token (in its head, or in a game's
// body that authenticated) is never closed for a newcomer, nor is an event stream; with
// nothing else left, the newcomer is closed at once.
TEST(ServerRoomTest, AtTheCapTheFirstToComeOfThoseThatShowedNothingMakesRoom) {
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 4;
  RunningServer server(session, std::string(kToken), limits);
  const std::string status = get(server, "/status");

  Client events(server.port(), 3s);
  events.send(get(server, "/events"));
  ASSERT_TRUE(server.wait_for_event_clients(1));
  Client shown(server.port(), 3s);
  EXPECT_EQ(shown.request("GET", "/status", {bearer()}).status, 200u);
  Client first(server.port(), 3s);
  EXPECT_EQ(first.request("GET", "/status").status, 200u);
  // Both wait for their next request: `first` is queued again before `partial` comes.
  ASSERT_TRUE(kestrelon::testing::eventually(
      [&server] { return server.server().idle_connections() == 2; }));
  Client partial(server.port(), 3s);
  partial.send(status.substr(0, 8));
  ASSERT_TRUE(wait_open(server, 4));

  // The kept-alive one that came first goes, though the other's head comes in slower.
  Client fresh(server.port(), 3s);
  EXPECT_EQ(fresh.request("GET", "/status").status, 200u);
  EXPECT_EQ(first.read_some(), "");
  EXPECT_TRUE(first.closed());
  // `fresh` is queued again, after its answer, before `second` comes: a busy computer may
  // otherwise let the whole of `second`'s exchange pass first, and `second` would then be
  // the one that came first.
  ASSERT_TRUE(kestrelon::testing::eventually(
      [&server] { return server.server().idle_connections() == 2; }));
  Client second(server.port(), 3s);
  EXPECT_EQ(second.request("GET", "/status").status, 200u);
  EXPECT_EQ(partial.read_some(), "");
  EXPECT_TRUE(partial.closed());

  // A request that showed the token keeps its connection while its body is awaited.
  const std::string trigger = R"({"event":"kill"})";
  shown.send(
      post_head(server, "/trigger", trigger.size(), bearer() + "\r\nExpect: 100-continue\r\n"));
  EXPECT_EQ(shown.read_some(), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(kestrelon::testing::eventually(
      [&server] { return server.server().idle_connections() == 2; }));
  Client third(server.port(), 3s);
  EXPECT_EQ(third.request("GET", "/status").status, 200u);
  EXPECT_EQ(fresh.read_some(), "");
  EXPECT_TRUE(fresh.closed());
  shown.send(trigger);
  EXPECT_EQ(shown.read_reply().status, 200u);

  // A game's post shows the token in its body; a head shows it on any route.
  const std::string body = game_body();
  EXPECT_EQ(second.request("POST", "/gsi/cs2", {"Content-Type: application/json"}, body).status,
            200u);
  EXPECT_EQ(third.request("GET", "/status?token=" + std::string(kToken)).status, 200u);

  // Only those and the stream are left: a newcomer is closed at once, without an answer.
  Client late(server.port(), 3s);
  late.send(status);
  EXPECT_EQ(late.read_some(), "");
  EXPECT_TRUE(late.closed());
  for (Client* c : {&shown, &second, &third})
    EXPECT_EQ(c->request("GET", "/status").status, 200u);
  EXPECT_EQ(server.server().event_clients(), 1u);
}

// The clients that matter beside a crowd that fills the cap with streams that read and
// either heads sent quickly or kept-alive connections that ask now and then, while new
// connections of the same kind keep coming: a request that showed the token is answered
// whether its body follows a 100 Continue or comes a moment after its head, a game's post
// whose body comes a moment later is answered, and a game that posts every 0.1 s keeps
// its connection. Until its head is read, a client is one of those that showed nothing:
// it makes room after the hundred and more that came before it, some 250 ms of newcomers,
// time enough for the server to read a head however busy the computer.
TEST(ServerRoomTest, TokenHoldersAndGamePostsGetThroughAFullCap) {
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 256;
  limits.header_time = 30s;
  RunningServer server(session, std::string(kToken), limits);
  const std::size_t cap = server.server().max_connections();
  ASSERT_EQ(cap, 256u);
  const std::string fast_head =
      "GET /status HTTP/1.1\r\nHost: " + server.host() + "\r\nX-Padding: " + std::string(2000, 'a');
  struct Case {
    const char* name;
    Crowd::Shape holder;
    Crowd::Newcomers newcomers;
  };
  const std::vector<Case> cases = {
      // Heads that keep coming in quickly, 200 bytes a second and more.
      {"fast heads", Crowd::Shape(fast_head, std::string(20, 'a'), 100ms),
       Crowd::Newcomers(Crowd::Shape(fast_head), 2ms)},
      {"kept-alive askers", Crowd::Shape(get(server, "/status"), get(server, "/status"), 1000ms),
       Crowd::Newcomers(Crowd::Shape(get(server, "/status")), 2ms)},
  };
  const std::string trigger = R"({"event":"kill"})";
  const std::string body = game_body();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Crowd streams(server.port(), cap / 2, Crowd::Shape(get(server, "/events")));
    ASSERT_TRUE(server.wait_for_event_clients(cap / 2));
    // Not opened again when closed: that would make each newcomer a chain of closes.
    Crowd crowd(server.port(), cap / 2 - 1, c.holder, c.newcomers, false);
    ASSERT_TRUE(wait_open(server, cap));
    std::this_thread::sleep_for(300ms);

    constexpr int kTries = 5;
    int continued = 0, delayed = 0, game_delayed = 0, kept_posts = 0;
    for (int i = 0; i < kTries; ++i) {
      Client a(server.port(), 3s);
      a.send(
          post_head(server, "/trigger", trigger.size(), bearer() + "\r\nExpect: 100-continue\r\n"));
      if (a.read_some().starts_with("HTTP/1.1 100")) {
        std::this_thread::sleep_for(150ms);
        a.send(trigger);
        if (a.read_reply().status == 200u) ++continued;
      }
      Client b(server.port(), 3s);
      b.send(post_head(server, "/trigger", trigger.size(), bearer() + "\r\n"));
      std::this_thread::sleep_for(20ms);
      b.send(trigger);
      if (b.read_reply().status == 200u) ++delayed;
      Client g(server.port(), 3s);
      g.send(post_head(server, "/gsi/cs2", body.size()));
      std::this_thread::sleep_for(20ms);
      g.send(body);
      if (g.read_reply().status == 200u) ++game_delayed;
    }
    Client game(server.port(), 3s);
    constexpr int kPosts = 20;
    for (int i = 0; i < kPosts; ++i) {
      if (game.request("POST", "/gsi/cs2", {"Content-Type: application/json"}, body).status ==
          200u) {
        ++kept_posts;
      }
      std::this_thread::sleep_for(100ms);
    }
    std::printf(
        "%s: after 100 Continue %d of %d, body 20 ms late %d of %d, game's body 20 ms late %d "
        "of %d, kept game %d of %d; %zu newcomers, %zu closed to make room\n",
        c.name, continued, kTries, delayed, kTries, game_delayed, kTries, kept_posts, kPosts,
        crowd.newcomers(), crowd.closed_by_server());
    EXPECT_EQ(continued, kTries);
    EXPECT_EQ(delayed, kTries);
    EXPECT_EQ(game_delayed, kTries);
    EXPECT_EQ(kept_posts, kPosts);
  }
}

// An event stream as a test reads it: the head, then the entries.
class Stream {
 public:
  explicit Stream(const RunningServer& server) : client_(server.port(), 3s) {
    client_.send(get(server, "/events"));
  }
  // Whether the server answered 200; false when it closed the connection without an
  // answer (or with another one).
  bool opened() {
    for (int i = 0; i < 10 && stream_.head().empty() && !client_.closed(); ++i)
      seen_ += stream_.feed(client_.read_some());
    return stream_.head().starts_with("HTTP/1.1 200");
  }
  const std::string& head() const { return stream_.head(); }
  // Whether the entry with this id arrives (within some seconds).
  bool sees(std::string_view id) {
    const std::string quoted = fmt::format(R"("id":"{}")", id);
    for (int i = 0; i < 10 && seen_.find(quoted) == std::string::npos && !client_.closed(); ++i)
      seen_ += stream_.feed(client_.read_some());
    return seen_.find(quoted) != std::string::npos;
  }
  // Whether the server closes the stream (within some seconds).
  bool ends() {
    for (int i = 0; i < 10 && !client_.closed(); ++i)
      seen_ += stream_.feed(client_.read_some());
    return client_.closed();
  }

 private:
  Client client_;
  testing_api::Dechunker stream_;
  std::string seen_;
};

// When the streams' share is full, a new stream closes the youngest of those that have
// had their place longer than the grace and not yet for the tenure; with none such, the
// new one is closed without an answer; a free place is taken without closing anyone. The
// ages are read on a clock the test moves.
TEST(ServerRoomTest, ANewStreamClosesTheYoungestPastItsGraceAndShortOfItsTenure) {
  auto session = std::make_shared<ScriptedSession>();
  ManualClock clock;
  ServerLimits limits;
  limits.max_connections = 8;
  limits.stream_grace = 1s;
  limits.stream_tenure = 10s;
  limits.clock = &clock;
  // A stream whose client left is noticed at the next write.
  limits.keep_alive = 200ms;
  RunningServer server(session, std::nullopt, limits);
  ASSERT_EQ(server.server().max_connections() / 2, 4u);
  const auto open = [&server] {
    auto s = std::make_unique<Stream>(server);
    EXPECT_TRUE(s->opened()) << s->head();
    return s;
  };
  int emitted = 0;
  // Publishes an entry and tells whether each of the streams got it.
  const auto all_see = [&](std::initializer_list<Stream*> streams) {
    const std::string id = fmt::format("room-{}", ++emitted);
    session->emit(fmt::format(R"({{"id":"{}"}})", id));
    bool all = true;
    for (Stream* s : streams)
      all = s->sees(id) && all;
    return all;
  };

  auto kept = open();
  clock.advance(10s);
  auto older = open();
  clock.advance(100ms);
  auto younger = open();
  clock.advance(1s);
  auto fresh = open();
  // The share is full: `kept` has had its place for the tenure, `older` and `younger`
  // past the grace, `fresh` within it.
  auto first = open();
  EXPECT_TRUE(younger->ends());
  EXPECT_TRUE(all_see({kept.get(), older.get(), fresh.get(), first.get()}));
  auto second = open();
  EXPECT_TRUE(older->ends());
  {
    // Every other stream is kept or within its grace.
    Stream refused(server);
    EXPECT_FALSE(refused.opened());
    EXPECT_EQ(refused.head(), "");
    EXPECT_TRUE(refused.ends());
  }
  EXPECT_TRUE(all_see({kept.get(), fresh.get(), first.get(), second.get()}));
  clock.advance(1s);
  auto third = open();
  EXPECT_TRUE(second->ends());
  EXPECT_TRUE(all_see({kept.get(), fresh.get(), first.get(), third.get()}));

  // A stream that leaves gives its place back: the next one takes it, closing nobody.
  fresh.reset();
  ASSERT_TRUE(kestrelon::testing::eventually([&] {
    session->emit(R"({"id":"tick"})");
    return server.server().open_connections() == 3;
  }));
  auto fourth = open();
  EXPECT_TRUE(all_see({kept.get(), first.get(), third.get(), fourth.get()}));
}

// Streams that read, or that are never read, fill the streams' share: each new overlay
// still gets its stream and its entries, and the streams that make room end without a
// status (a browser's event source opens a stream that broke again by itself, but gives
// up on one refused with a status).
TEST(ServerRoomTest, ANewEventStreamOpensWhenTheShareIsFull) {
  struct Case {
    const char* name;
    bool unread;
  };
  for (const Case& c : {Case{"streams that read", false}, Case{"streams never read", true}}) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<ScriptedSession>();
    ServerLimits limits;
    limits.max_connections = 16;
    limits.stream_grace = 300ms;
    RunningServer server(session, std::nullopt, limits);
    const std::size_t share = server.server().max_connections() / 2;
    // Streams held, not opened again: beside a crowd that opens again whatever is closed,
    // a new stream waits for the crowd's end.
    Crowd crowd(server.port(), share, Crowd::Shape(get(server, "/events"), {}, 1000ms, c.unread),
                Crowd::Newcomers(), false);
    ASSERT_TRUE(server.wait_for_event_clients(share));
    // Past their grace.
    std::this_thread::sleep_for(limits.stream_grace + 100ms);
    constexpr int kOverlays = 7;
    int opened = 0;
    for (int i = 0; i < kOverlays; ++i) {
      Stream overlay(server);
      if (!overlay.opened()) {
        ADD_FAILURE() << "overlay " << i << " was answered " << overlay.head();
        continue;
      }
      const std::string id = fmt::format("room-{}", i);
      session->emit(fmt::format(R"({{"id":"{}"}})", id));
      if (overlay.sees(id)) ++opened;
    }
    EXPECT_TRUE(kestrelon::testing::eventually([&] { return crowd.closed_by_server() >= 1; }));
    std::printf("%s: %d of %d overlays got their stream; %zu crowd streams closed\n", c.name,
                opened, kOverlays, crowd.closed_by_server());
    EXPECT_EQ(opened, kOverlays);
    EXPECT_EQ(crowd.refusals(), 0u);
  }
}

// The bytes the kernel queues on the server's side of its connections to `port`.
std::size_t server_side_queued(std::uint16_t port) {
  std::size_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    const int fd = std::atoi(entry.path().filename().c_str());
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_in local{}, peer{};
    socklen_t len = sizeof local;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0 ||
        local.sin_family != AF_INET || ntohs(local.sin_port) != port) {
      continue;
    }
    len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;
    int in = 0, out = 0;
    if (::ioctl(fd, SIOCINQ, &in) == 0) total += static_cast<std::size_t>(in);
    if (::ioctl(fd, SIOCOUTQ, &out) == 0) total += static_cast<std::size_t>(out);
  }
  return total;
}

bool closed_by_peer(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// What clients without the token can make the server hold is bounded: requests pipelined
// by clients that never read the answers fill only small socket buffers, and game-state
// bodies of 2 MiB held but for their last byte are read a few at a time, while a game's
// post is still answered.
TEST(ServerRoomTest, PipelinedRequestsAndHeldBodiesHoldLittle) {
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 256;
  RunningServer server(session, std::string(kToken), limits);
  const std::size_t cap = server.server().max_connections();
  ASSERT_EQ(cap, 256u);

  // Pipelined requests for answers of 32 KiB, as many as the kernel takes, never read.
  session->content_padding = 32 * 1024;
  constexpr std::size_t kPipelining = 64;
  std::string pipelined;
  while (pipelined.size() < 1024 * 1024)
    pipelined += get(server, "/content");
  std::vector<int> fds;
  std::vector<std::size_t> sent(kPipelining, 0);
  for (std::size_t i = 0; i < kPipelining; ++i)
    fds.push_back(connect_to(server.port(), 4096));
  // Until what the server's side queues stops growing.
  std::size_t queued = 0;
  auto grew = Clock::now();
  for (int round = 0; round < 1000 && Clock::now() - grew < 1s; ++round) {
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || sent[i] >= pipelined.size()) continue;
      const ssize_t n = ::send(fds[i], pipelined.data() + sent[i], pipelined.size() - sent[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
    }
    std::this_thread::sleep_for(10ms);
    const std::size_t now_queued = server_side_queued(server.port());
    if (now_queued > queued + queued / 100) grew = Clock::now();
    queued = std::max(queued, now_queued);
  }
  std::printf("pipelined: %zu KiB queued on the server's side of %zu connections\n", queued / 1024,
              kPipelining);
  EXPECT_LT(queued, kPipelining * 96 * 1024);
  for (const int fd : fds)
    if (fd >= 0) ::close(fd);
  fds.clear();

  // Bodies of 2 MiB held but for their last byte.
  constexpr std::size_t kBodies = 32;
  constexpr std::size_t kLength = 2 * 1024 * 1024;
  const std::string head = post_head(server, "/gsi/cs2", kLength);
  const std::string bytes = head + "{\"a\":\"" + std::string(kLength - 8, 'x');
  sent.assign(kBodies, 0);
  for (std::size_t i = 0; i < kBodies; ++i)
    fds.push_back(connect_to(server.port()));
  for (int round = 0; round < 400; ++round) {
    bool more = false;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (fds[i] < 0 || sent[i] >= bytes.size()) continue;
      const ssize_t n = ::send(fds[i], bytes.data() + sent[i], bytes.size() - sent[i],
                               MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) sent[i] += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) sent[i] = bytes.size();
      more = more || sent[i] < bytes.size();
    }
    if (!more) break;
    std::this_thread::sleep_for(5ms);
  }
  // Once the server has read every head (on a busy computer that may take a while), a
  // few bodies are still read and the others were closed to make room.
  std::size_t held = kBodies;
  kestrelon::testing::eventually([&] {
    held = 0;
    for (const int fd : fds)
      if (fd >= 0 && !closed_by_peer(fd)) ++held;
    return held <= 4;
  });
  std::printf("held bodies: %zu of %zu still read\n", held, kBodies);
  EXPECT_LE(held, 4u);
  Client game(server.port(), 3s);
  const std::string body = game_body();
  game.send(post_head(server, "/gsi/cs2", body.size()));
  std::this_thread::sleep_for(20ms);
  game.send(body);
  EXPECT_EQ(game.read_reply().status, 200u);
  for (const int fd : fds)
    if (fd >= 0) ::close(fd);
}

}  // namespace
}  // namespace kestrelon::room_test
