/*
 * Drives the WebSocket client against a fake server whose handler scripts the peer's side of each
 * connection. Client steps run inside coroutines that connect, use the sending or receiving half
 * and return a plain value; run_task hands that value to the test body, where the assertions
 * stand. A failed connection is turned into a value too, so it shows up as a wrong result. What
 * the server saw is read from its connection logs, after waiting for them.
 */
#include "net/websocket.hpp"

#include <gtest/gtest.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "testing/fake_server.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon::net {
namespace {

using namespace boost::asio::experimental::awaitable_operators;
using kestrelon::testing::FakeReply;
using kestrelon::testing::FakeServer;
using kestrelon::testing::FakeServerOptions;
using kestrelon::testing::RecordedRequest;
using kestrelon::testing::run_task;
using kestrelon::testing::shared_tls_identity;
using kestrelon::testing::WsPeer;

// Adds the CA of the shared test identity, so a server that presents that identity passes
// verification. The idle limit makes a read that gets no answer end with an error instead of
// hanging the test.
WsOptions trusting(std::chrono::milliseconds idle = 5s) {
  WsOptions o;
  o.client.extra_ca_pem = shared_tls_identity().ca_pem;
  o.client.idle = idle;
  return o;
}

// Shared by the two concurrent tasks: receive_all writes only received and send_all only
// sent_error, which also carries a connect failure.
struct Result {
  std::vector<std::string> received;
  std::string sent_error;
};

// The last text, "end", makes the echo handler close, and that close is what ends receive_all. A
// failed send does not stop the loop; the latest error is kept. Both references must outlive the
// coroutine.
boost::asio::awaitable<void> send_all(WsSender& sender, Result& result) {
  const std::vector<std::string> texts{"a", "b", "end"};
  for (const auto& t : texts) {
    auto r = co_await sender.send_text(t);
    if (!r) result.sent_error = r.error();
  }
}

boost::asio::awaitable<void> receive_all(WsReceiver& receiver, Result& result) {
  // A bound, not an expected count: the echo test needs four reads, three messages and the close.
  for (int i = 0; i < 10; ++i) {
    auto m = co_await receiver.read();
    // A read error ends the loop just like a close, so it is visible only through missing
    // messages.
    if (!m || m->kind == WsMessage::Kind::Closed) break;
    std::string tag = m->kind == WsMessage::Kind::Text ? "T:" : "B:";
    result.received.push_back(tag + m->data);
  }
}

boost::asio::awaitable<Result> echo_both_ways(std::string url) {
  std::vector<Header> headers{Header{"x-api-key", "k"}};
  auto pair = co_await ws_connect(url, std::move(headers), trusting());
  Result result;
  if (!pair) {
    result.sent_error = pair.error().message;
    co_return result;
  }
  // The && operator runs both coroutines together and resumes once both have finished, so the
  // early audio can be read while texts are still being sent. pair and result live in this frame,
  // which keeps the references valid until then.
  co_await (send_all(pair->sender, result) && receive_all(pair->receiver, result));
  co_return result;
}

TEST(WebSocket, SendsAndReceivesFromTwoTasksAtOnce) {
  FakeServer server(FakeServerOptions{.tls = true, .identity = std::nullopt});
  server.on_ws("/echo", [](WsPeer& peer) {
    // Audio starts before all text has arrived, as a speech service does.
    peer.send_binary("early");
    // "a" and "b" come back as "got a" and "got b"; "end" leaves the loop before the echo, so no
    // third text is expected.
    while (auto f = peer.receive()) {
      if (f->data == "end") break;
      peer.send_text("got " + f->data);
    }
    peer.close();
  });
  Result r = run_task(echo_both_ways(server.base_url(true) + "/echo"));
  EXPECT_EQ(r.sent_error, "");
  EXPECT_EQ(r.received, (std::vector<std::string>{"B:early", "T:got a", "T:got b"}));
  ASSERT_TRUE(server.wait_ws_logs(1));
  EXPECT_EQ(server.ws_logs()[0].handshake.header("x-api-key"), "k");
}

TEST(WebSocket, CloseSendsAFrameWithoutCode) {
  FakeServer server;
  server.on_ws("/s", [](WsPeer& peer) {
    // Keeps reading until nothing more comes, so the handler is still there when the client
    // closes.
    while (peer.receive()) {
    }
  });
  auto task = [&]() -> boost::asio::awaitable<std::string> {
    auto pair = co_await ws_connect(server.base_url(true) + "/s", {});
    if (!pair) co_return pair.error().message;
    co_await pair->sender.send_text("x");
    auto closed = co_await pair->sender.close();
    co_return closed ? "" : closed.error();
  };
  EXPECT_EQ(run_task(task()), "");
  // The server's side may finish after the client's coroutine has returned, so the log is waited
  // for before it is read.
  ASSERT_TRUE(server.wait_ws_logs(1));
  auto log = server.ws_logs()[0];
  EXPECT_TRUE(log.client_closed);
  EXPECT_FALSE(log.close_had_code);
  // Only the text "x" counts as received; the close frame is not among the messages.
  ASSERT_EQ(log.received.size(), 1u);
}

TEST(WebSocket, RefusedUpgradeKeepsStatusAndBody) {
  FakeServer server;
  server.on_ws(
      "/s", [](WsPeer&) {},
      [](const RecordedRequest&) -> std::optional<FakeReply> {
        return FakeReply::text(401, R"({"error":{"code":"unauthorized","message":"no"}})");
      });
  auto task = [&]() -> boost::asio::awaitable<WsConnectError> {
    auto pair = co_await ws_connect(server.base_url(true) + "/s", {});
    // An accepted upgrade is reported as an error without a status, which the check of e.status
    // then catches.
    if (pair) co_return WsConnectError{"connected", std::nullopt, {}};
    co_return pair.error();
  };
  WsConnectError e = run_task(task());
  ASSERT_TRUE(e.status);
  EXPECT_EQ(*e.status, 401);
  EXPECT_EQ(e.body, R"({"error":{"code":"unauthorized","message":"no"}})");
}

TEST(WebSocket, UntrustedPeerAndSilentPeerFail) {
  FakeServer server(FakeServerOptions{.tls = true, .identity = std::nullopt});
  server.on_ws("/s", [](WsPeer& peer) {
    // Says nothing, until the client goes away.
    while (peer.receive()) {
    }
  });
  // Connects without the extra CA; the second half of the test reaches the same server with it, so
  // trust is what differs between them.
  auto untrusted = [&]() -> boost::asio::awaitable<std::string> {
    auto pair = co_await ws_connect(server.base_url(true) + "/s", {});
    co_return pair ? "connected" : pair.error().message;
  };
  EXPECT_NE(run_task(untrusted()).find("TLS handshake"), std::string::npos);

  auto silent = [&]() -> boost::asio::awaitable<std::string> {
    // idle_only_while_owed keeps its default of false, so the 200 ms count for this read although
    // the client has asked for nothing.
    auto pair = co_await ws_connect(server.base_url(true) + "/s", {}, trusting(200ms));
    if (!pair) co_return pair.error().message;
    auto m = co_await pair->receiver.read();
    co_return m ? "message" : m.error();
  };
  auto start = std::chrono::steady_clock::now();
  EXPECT_NE(run_task(silent()).find("in time"), std::string::npos);
  // Far above the 200 ms limit, so a slow machine still passes.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(WebSocket, PeerThatLeavesEndsTheStream) {
  FakeServer server;
  server.on_ws("/s", [](WsPeer& peer) {
    peer.send_text("bye");
    peer.drop();
  });
  auto task = [&]() -> boost::asio::awaitable<std::vector<int>> {
    std::vector<int> kinds;
    auto pair = co_await ws_connect(server.base_url(true) + "/s", {});
    if (!pair) co_return kinds;
    for (int i = 0; i < 3; ++i) {
      auto m = co_await pair->receiver.read();
      // -1 stands for a failed read, which keeps it apart from each real message kind.
      kinds.push_back(m ? static_cast<int>(m->kind) : -1);
      if (!m || m->kind == WsMessage::Kind::Closed) break;
    }
    co_return kinds;
  };
  // Text is 0 and Closed is 2, by their order in WsMessage::Kind. A peer that drops the connection
  // must therefore give a Closed message, not a read error.
  EXPECT_EQ(run_task(task()), (std::vector<int>{0, 2}));
}

}  // namespace
}  // namespace kestrelon::net
