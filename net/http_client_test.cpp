/*
 * Runs the HTTPS client against a local fake server and checks the multipart writer byte for byte.
 * The client tests mostly go through fetch(), which sends one request, drains the body piece by
 * piece and folds the outcome into a Got. Its two error slots tell a failure before the reply from
 * one in the middle of the body, so tests look at `sent` before anything else. What the server
 * recorded shows what really went over the wire, or that nothing did.
 */
#include "net/http_client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/fake_server.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon::net {
namespace {

using kestrelon::testing::FakeReply;
using kestrelon::testing::FakeServer;
using kestrelon::testing::FakeServerOptions;
using kestrelon::testing::RecordedRequest;
using kestrelon::testing::run_task;
using kestrelon::testing::shared_tls_identity;

// With nullopt as the timeout only the idle limit is in force, so a test can exercise either limit
// without the other getting in its way.
ClientOptions options(std::optional<std::chrono::milliseconds> timeout,
                      std::chrono::milliseconds idle = 20s, std::string ca = {}) {
  ClientOptions o;
  o.timeout = timeout;
  o.idle = idle;
  o.extra_ca_pem = std::move(ca);
  return o;
}

// `sent` starts out as success and becomes an error only when send() fails. Pieces read before a
// `body_error` are kept, so a test can check both the data that arrived and how the body broke
// off.
struct Got {
  NetResult<void> sent;
  std::uint16_t status = 0;
  std::vector<std::string> pieces;
  std::optional<std::string> body_error;
};

// The client is held by reference and must outlive the coroutine; the tests run it to its end
// within the same statement. The request is a value, so temporaries can be passed.
boost::asio::awaitable<Got> fetch(const HttpClient& client, Request request) {
  Got got;
  auto response = co_await client.send(std::move(request));
  if (!response) {
    got.sent = std::unexpected(response.error());
    co_return got;
  }
  got.status = (*response)->status();
  for (;;) {
    // The result has two layers: the outer one fails on a network error, the inner one is empty at
    // the end of the body. The outer must be tested first, as dereferencing a failed result is
    // undefined.
    auto piece = co_await (*response)->read_some();
    if (!piece) {
      got.body_error = piece.error();
      break;
    }
    if (!*piece) break;
    got.pieces.push_back(**piece);
  }
  co_return got;
}

std::string joined(const std::vector<std::string>& pieces) {
  std::string all;
  for (const auto& p : pieces)
    all += p;
  return all;
}

TEST(HttpClient, PostsAndStreamsTheReplyBody) {
  FakeServer server;
  server.on_http("POST", "/v1/echo", [](const RecordedRequest& r) {
    FakeReply reply;
    reply.chunked = true;
    // The delay keeps the three chunks from arriving in one read. Neighbouring chunks may still be
    // merged, which is why the test asks for at least two pieces and compares the joined text.
    reply.chunk_delay = 20ms;
    reply.chunks = {"first|", r.body, "|last"};
    return reply;
  });
  HttpClient client;
  Request req{"POST", server.base_url() + "/v1/echo?x=1", {{"x-api-key", "k1"}}, "hello"};
  Got got = run_task(fetch(client, req));
  ASSERT_TRUE(got.sent.has_value()) << got.sent.error();
  EXPECT_EQ(got.status, 200);
  EXPECT_FALSE(got.body_error);
  EXPECT_EQ(joined(got.pieces), "first|hello|last");
  EXPECT_GE(got.pieces.size(), 2u);  // the pieces arrive as they are written
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/echo?x=1");
  EXPECT_EQ(seen[0].header("X-API-Key"), "k1");
  // The client has to work this out from the body: "hello" is 5 bytes.
  EXPECT_EQ(seen[0].header("content-length"), "5");
  EXPECT_EQ(seen[0].header("host"), "127.0.0.1:" + std::to_string(server.port()));
}

TEST(HttpClient, VerifiesTheTlsPeer) {
  FakeServer server(FakeServerOptions{.tls = true, .identity = std::nullopt});
  server.on_http("GET", "/ok", [](const RecordedRequest&) { return FakeReply::text(200, "fine"); });

  // The test CA is not among the system's: the handshake must fail.
  HttpClient untrusting;
  Got refused = run_task(fetch(untrusting, {"GET", server.base_url() + "/ok", {}, {}}));
  ASSERT_FALSE(refused.sent.has_value());
  EXPECT_NE(refused.sent.error().find("TLS handshake"), std::string::npos) << refused.sent.error();
  // An empty record shows that the request was not sent ahead of the failed handshake.
  EXPECT_TRUE(server.requests().empty());

  HttpClient trusting(options(std::nullopt, 20s, shared_tls_identity().ca_pem));
  // The host-name check runs against what the URL says, so the shared certificate has to cover
  // both the address and the name.
  for (const char* host : {"127.0.0.1", "localhost"}) {
    std::string url = fmt::format("https://{}:{}/ok", host, server.port());
    Got ok = run_task(fetch(trusting, {"GET", url, {}, {}}));
    ASSERT_TRUE(ok.sent.has_value()) << ok.sent.error();
    EXPECT_EQ(joined(ok.pieces), "fine");
  }

  // A certificate from a CA that is trusted, but for another identity's CA: refused.
  HttpClient other(options(std::nullopt, 20s, kestrelon::testing::make_tls_identity().ca_pem));
  Got wrong = run_task(fetch(other, {"GET", server.base_url() + "/ok", {}, {}}));
  EXPECT_FALSE(wrong.sent.has_value());
}

TEST(HttpClient, DeadlineCoversTheStreamedBody) {
  FakeServer server;
  server.on_http("GET", "/slow", [](const RecordedRequest&) {
    FakeReply reply;
    reply.chunked = true;
    reply.chunks = {"data: a\n\n"};
    // The reply stalls after its first chunk. Status and headers are long read by then, so only a
    // deadline that runs on into the body can end it.
    reply.hang = true;
    return reply;
  });
  HttpClient client(options(300ms));
  auto start = std::chrono::steady_clock::now();
  Got got = run_task(fetch(client, {"GET", server.base_url() + "/slow", {}, {}}));
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(got.sent.has_value()) << got.sent.error();
  EXPECT_EQ(joined(got.pieces), "data: a\n\n");
  ASSERT_TRUE(got.body_error);
  EXPECT_EQ(*got.body_error, "request timed out");
  // The bound lies well under the default idle limit of 20s, so passing shows that the 300ms
  // deadline ended the wait, with room for a slow machine.
  EXPECT_LT(took, 10s);
}

TEST(HttpClient, IdleLimitEndsASilentReply) {
  FakeServer server;
  server.on_http("GET", "/silent", [](const RecordedRequest&) {
    FakeReply reply;
    reply.chunked = true;
    // No chunk is ever written, but the headers are. send() therefore succeeds and the idle limit
    // strikes in the first read_some().
    reply.hang = true;
    return reply;
  });
  HttpClient client(options(std::nullopt, 200ms));
  Got got = run_task(fetch(client, {"GET", server.base_url() + "/silent", {}, {}}));
  ASSERT_TRUE(got.sent.has_value());
  ASSERT_TRUE(got.body_error);
  EXPECT_NE(got.body_error->find("no answer"), std::string::npos) << *got.body_error;
}

TEST(HttpClient, RefusesBeforeConnecting) {
  FakeServer server;
  HttpClient client;
  // A header value with a line break, never shown in the error.
  Got bad = run_task(
      fetch(client, {"GET", server.base_url() + "/", {{"x-api-key", "sk-secret\r\nx: y"}}, {}}));
  ASSERT_FALSE(bad.sent.has_value());
  EXPECT_EQ(bad.sent.error(), "invalid value for header `x-api-key`");
  // Plain http to a host that is not loopback.
  Got plain = run_task(fetch(client, {"GET", "http://example.com/", {}, {}}));
  ASSERT_FALSE(plain.sent.has_value());
  EXPECT_NE(plain.sent.error().find("loopback"), std::string::npos);
  // Dropping an operation before awaiting it sends nothing.
  { auto pending = client.send({"GET", server.base_url() + "/", {}, {}}); }
  // Gives a stray connection time to show up before the count. The zero also covers the bad header
  // above, which was aimed at the same server.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(server.connections(), 0u);
}

TEST(HttpClient, ReportsRefusedConnections) {
  std::uint16_t port;
  {
    FakeServer gone;
    // The number outlives its server: `gone` is destroyed at the end of the block, which leaves
    // the port without its listener.
    port = gone.port();
  }
  HttpClient client;
  Got got =
      run_task(fetch(client, Request{"GET", fmt::format("http://127.0.0.1:{}/", port), {}, {}}));
  ASSERT_FALSE(got.sent.has_value());
  EXPECT_NE(got.sent.error().find("connect"), std::string::npos) << got.sent.error();
}

TEST(Multipart, WritesFieldsAndFiles) {
  Multipart m;
  m.add_field("model", "ink");
  // The explicit length keeps the zero byte; without it the string would end after "RI". This
  // shows that file bytes are not handled as C strings.
  m.add_file("file", "audio.wav", "audio/wav", std::string("RI\0F", 4));
  auto type = m.content_type();
  ASSERT_EQ(type.rfind("multipart/form-data; boundary=", 0), 0u);
  // The expected body is built around the boundary read back from the header, so the test holds
  // for whatever boundary the object picked.
  std::string b = type.substr(type.find('=') + 1);
  std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"model\"\r\n\r\nink\r\n" + "--" + b +
      "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"audio.wav\"\r\n"
      "Content-Type: audio/wav\r\n\r\n" +
      std::string("RI\0F", 4) + "\r\n--" + b + "--\r\n";
  EXPECT_EQ(m.body(), expected);
}

}  // namespace
}  // namespace kestrelon::net
