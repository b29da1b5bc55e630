// The server, router and its layers, over real loopback connections.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <thread>

#include "api/routes.hpp"
#include "api/server_test_support.hpp"
#include "testing/loopback_http.hpp"

namespace kestrelon {
namespace {

using testing_api::Client;
using testing_api::Reply;
using testing_api::RunningServer;
using testing_api::ScriptedSession;

constexpr std::string_view kToken = "k3str3l0n-t0ken-0123456789abcdef";
const std::string kTokenRefusal =
    R"({"message":"missing or wrong token — copy it from Kestrelon › Triggers and send it as `Authorization: Bearer <token>` or `?token=<token>`","status":"error"})";
const std::string kVary = "origin, access-control-request-method, access-control-request-headers";

class ServerTest : public ::testing::Test {
 protected:
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  RunningServer server{session, std::string(kToken)};
  std::string bearer() const { return "Authorization: Bearer " + std::string(kToken); }
  Reply get(std::string_view target, std::vector<std::string> headers = {}) {
    Client c(server.port());
    return c.request("GET", target, headers);
  }
};

TEST_F(ServerTest, IndexListsTheEndpointsWithoutCrossOriginHeaders) {
  const Reply r = get("/");
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, R"J({"endpoints":["GET /status","GET /trigger?event=kill",)J"
                    R"J("GET /trigger?event=custom&context=fell+off+a+cliff",)J"
                    R"J("POST /trigger {event, context?, priority?}","POST /transcript {text}",)J"
                    R"J("POST /mute {seconds}","POST /unmute","GET /config","POST /config",)J"
                    R"J("GET /content","GET /events (SSE)","GET /devices","GET /overlay",)J"
                    R"J("POST /gsi/cs2 (CS2 game state integration)",)J"
                    R"J("POST /gsi/dota2 (Dota 2 game state integration)"],"name":"kestrelon"})J");
  EXPECT_FALSE(r.header("access-control-allow-origin"));
  EXPECT_FALSE(r.header("vary"));
}

// Which requests reach which answer, and which carry the cross-origin headers.
TEST_F(ServerTest, RouteTableRefusalsAndCrossOriginHeaders) {
  struct Case {
    std::string method, target;
    bool with_token;
    unsigned status;
    std::optional<std::string> allow;
    bool cors;
  };
  const std::vector<Case> cases = {
      {"GET", "/nope", false, 401, std::nullopt, true},
      {"GET", "/nope", true, 404, std::nullopt, true},
      {"GET", "/status/", true, 404, std::nullopt, true},
      {"PUT", "/config", false, 401, std::nullopt, true},
      {"PUT", "/config", true, 405, "GET,HEAD,POST", true},
      {"GET", "/config", false, 200, std::nullopt, false},
      {"DELETE", "/trigger", true, 405, "GET,HEAD,POST", true},
      {"GET", "/mute", false, 401, std::nullopt, true},
      {"GET", "/mute", true, 405, "POST", true},
      {"POST", "/status", false, 405, "GET,HEAD", false},
      {"POST", "/overlay", false, 405, "GET,HEAD", false},
      {"GET", "/gsi/cs2", false, 405, "POST", true},
      // A game the session takes no posts of is a path like any other.
      {"POST", "/gsi/quake", false, 401, std::nullopt, true},
      {"POST", "/gsi/quake", true, 404, std::nullopt, true},
      {"POST", "/gsi/", true, 404, std::nullopt, true},
      {"POST", "/gsi/cs2/x", true, 404, std::nullopt, true},
      {"GET", "/status", false, 200, std::nullopt, false},
      {"GET", "/devices", false, 200, std::nullopt, false},
      {"GET", "/content", false, 200, std::nullopt, false},
      {"POST", "/unmute", false, 401, std::nullopt, true},
      {"POST", "/unmute", true, 200, std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.with_token ? " with token" : ""));
    Client client(server.port());
    std::vector<std::string> headers;
    if (c.with_token) headers.push_back(bearer());
    const Reply r = client.request(c.method, c.target, headers);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("allow"), c.allow);
    EXPECT_EQ(r.header("access-control-allow-origin").has_value(), c.cors);
    if (c.cors) {
      EXPECT_EQ(r.header("vary"), kVary);
    }
    if (c.status == 401) {
      EXPECT_EQ(r.body, kTokenRefusal);
      EXPECT_EQ(r.header("content-type"), "application/json");
    }
    if (c.status == 404 || c.status == 405) {
      EXPECT_EQ(r.body, "");
    }
  }
  EXPECT_EQ(session->unmutes, 1);
}

TEST_F(ServerTest, PreflightIsAnsweredForAnyPathWithoutToken) {
  for (const std::string path : {"/mute", "/nope", "/status"}) {
    Client c(server.port());
    const Reply r = c.request(
        "OPTIONS", path, {"Origin: http://example.test", "Access-Control-Request-Method: POST"});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    EXPECT_EQ(r.header("access-control-allow-methods"), "*");
    EXPECT_EQ(r.header("access-control-allow-headers"), "*");
    EXPECT_EQ(r.header("vary"), kVary);
    EXPECT_FALSE(r.header("access-control-allow-credentials"));
    EXPECT_FALSE(r.header("access-control-max-age"));
  }
  EXPECT_TRUE(session->mutes.empty());
}

TEST_F(ServerTest, HostHeaderMustNameThisServer) {
  const std::string port = std::to_string(server.port());
  const std::vector<std::pair<std::string, unsigned>> cases = {
      {"Host: 127.0.0.1:" + port, 200},  {"Host: localhost:" + port, 200},
      {"Host: LocalHost:" + port, 200},  {"Host: evil.example:" + port, 403},
      {"Host: 127.0.0.1", 403},          {"Host: localhost", 403},
      {"Host: 127.0.0.1:1" + port, 403}, {"Host: 127.0.0.2:" + port, 403},
  };
  for (const auto& [host, status] : cases) {
    SCOPED_TRACE(host);
    Client c(server.port());
    const Reply r = c.request("GET", "/status", {host});
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, status);
    if (status == 403) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_FALSE(r.body.empty());
      EXPECT_FALSE(r.header("access-control-allow-origin"));
    }
  }
  // Without any Host header at all.
  Client c(server.port());
  c.send("GET /status HTTP/1.1\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 403u);
  // A rebinding page's preflight is refused too, and the token does not help.
  Client d(server.port());
  EXPECT_EQ(d.request("OPTIONS", "/mute", {"Host: evil.example:" + port}).status, 403u);
  Client e(server.port());
  EXPECT_EQ(e.request("POST", "/unmute", {"Host: evil.example:" + port, bearer()}).status, 403u);
  EXPECT_EQ(session->unmutes, 0);
}

// Where the token may be given, and what does not count.
TEST_F(ServerTest, TokenPlacesAndTheirRules) {
  const std::string t(kToken);
  std::string encoded;
  for (const unsigned char ch : t)
    encoded += fmt::format("%{:02X}", ch);
  struct Case {
    std::string name;
    std::vector<std::string> headers;
    std::string query;
    bool passes;
  };
  const std::vector<Case> cases = {
      {"bearer with trailing spaces", {"Authorization: Bearer " + t + "   "}, "", true},
      {"lower-case bearer", {"Authorization: bearer " + t}, "", true},
      {"capital prefix is not a bearer header", {"Authorization: BEARER " + t}, "", false},
      {"capital prefix moves on to the header",
       {"Authorization: BEARER " + t, "X-Kestrelon-Token: " + t},
       "",
       true},
      {"wrong bearer does not fall back",
       {"Authorization: Bearer nope", "x-kestrelon-token: " + t},
       "",
       false},
      {"wrong bearer does not fall back to the query",
       {"Authorization: Bearer nope"},
       "?token=" + t,
       false},
      {"basic scheme is passed over", {"Authorization: Basic dXNlcjpwdw=="}, "?token=" + t, true},
      {"bearer alone is passed over", {"Authorization: Bearer"}, "?token=" + t, true},
      {"header with spaces around", {"x-kestrelon-token:    " + t + "  "}, "", true},
      {"empty header fails", {"x-kestrelon-token:"}, "?token=" + t, false},
      {"header with a non-ASCII byte is passed over",
       {"x-kestrelon-token: \xc3\xa9"},
       "?token=" + t,
       true},
      {"query", {}, "?token=" + t, true},
      {"query fully percent-encoded", {}, "?token=" + encoded, true},
      {"query with other names", {}, "?event=kill&token=" + t + "&x", true},
      {"repeated query token", {}, "?token=nope&token=" + t, false},
      {"query is not trimmed", {}, "?token=" + t + "%20", false},
      {"prefix of the token", {}, "?token=" + t.substr(0, t.size() - 1), false},
      {"longer than the token", {"x-kestrelon-token: " + t + "x"}, "", false},
      {"no token at all", {}, "", false},
      {"empty query", {}, "?", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    const Reply r = client.request("GET", "/nope" + c.query, c.headers);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.passes ? 404u : 401u);
  }
}

// A slow sound server holds up only the requests that wait for it: while a device list
// and a settings change each take a second (as many as the runtime has threads), the
// status still answers at once.
TEST(ServerWithoutToken, DeviceWorkDoesNotHoldUpOtherConnections) {
  auto session = std::make_shared<ScriptedSession>();
  session->device_delay_ms = 1500;
  RunningServer server(session);
  std::thread lister(
      [&] { EXPECT_EQ(Client(server.port()).request("GET", "/devices").status, 200u); });
  std::thread changer([&] {
    EXPECT_NE(Client(server.port())
                  .request("POST", "/config", {"Content-Type: application/json"}, "{}")
                  .status,
              0u);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Client(server.port()).request("GET", "/status").status, 200u);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(700));
  lister.join();
  changer.join();
}

// Clients polling the device list of a slow sound server hold up neither a settings
// change nor more than one thread.
TEST(ServerWithoutToken, ManyDeviceListsDoNotSlowASettingsChange) {
  auto session = std::make_shared<ScriptedSession>();
  session->list_delay_ms = 100;
  RunningServer server(session);
  std::atomic<bool> stop{false};
  std::vector<std::thread> listers;
  for (int i = 0; i < 16; ++i) {
    listers.emplace_back([&] {
      for (int n = 0; n < 50 && !stop; ++n)
        Client(server.port()).request("GET", "/devices");
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::chrono::steady_clock::duration slowest{};
  for (int i = 0; i < 5; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Client(server.port())
                  .request("POST", "/config", {"Content-Type: application/json"}, "{}")
                  .status,
              200u);
    slowest = std::max(slowest, std::chrono::steady_clock::now() - start);
    EXPECT_LE(session->lists_running.load(), 1);
  }
  stop = true;
  for (auto& t : listers)
    t.join();
  EXPECT_LT(slowest, std::chrono::milliseconds(80));
}

TEST(ServerWithoutToken, EveryRouteIsOpen) {
  auto session = std::make_shared<ScriptedSession>();
  RunningServer server(session);
  Client a(server.port());
  EXPECT_EQ(a.request("POST", "/unmute").status, 200u);
  Client b(server.port());
  EXPECT_EQ(b.request("GET", "/nope").status, 404u);
  EXPECT_EQ(session->unmutes, 1);
}

TEST_F(ServerTest, HeadAnswersEveryGetRouteWithTheSameHeadersAndNoBody) {
  for (const std::string path : {"/", "/status", "/config", "/content", "/devices", "/overlay"}) {
    SCOPED_TRACE(path);
    Client c(server.port());
    const Reply g = c.request("GET", path);
    const Reply h = c.request("HEAD", path);
    ASSERT_TRUE(g.ok);
    ASSERT_TRUE(h.ok);
    EXPECT_EQ(h.status, g.status);
    EXPECT_EQ(h.header("content-type"), g.header("content-type"));
    EXPECT_EQ(h.header("content-length"), g.header("content-length"));
    EXPECT_EQ(h.body, "");
  }
  // The event stream's head, and the connection is still usable afterwards.
  Client c(server.port());
  const Reply e = c.request("HEAD", "/events");
  EXPECT_EQ(e.status, 200u);
  EXPECT_EQ(e.header("content-type"), "text/event-stream");
  EXPECT_EQ(c.request("GET", "/status").status, 200u);
}

TEST_F(ServerTest, KeepAliveCarriesManyRequestsAndCloseEndsTheConnection) {
  Client c(server.port());
  for (int i = 0; i < 5; ++i) {
    const Reply r = c.request("GET", "/status");
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, 200u);
  }
  // A refused post whose body was never read still leaves the connection usable.
  EXPECT_EQ(c.request("POST", "/trigger", {"Content-Type: application/json"}, "{oops").status,
            401u);
  EXPECT_EQ(c.request("GET", "/status").status, 200u);
  const Reply last = c.request("GET", "/status", {"Connection: close"});
  EXPECT_EQ(last.header("connection"), "close");
  EXPECT_EQ(c.read_some(), "");
  EXPECT_TRUE(c.closed());
}

TEST_F(ServerTest, TokenIsCheckedBeforeTheBodyIsRead) {
  Client c(server.port());
  const Reply r = c.request("POST", "/trigger", {"Content-Type: application/json"}, "{");
  EXPECT_EQ(r.status, 401u);
  Client d(server.port());
  // An oversized body without the token is refused for the token.
  const std::string big(3 * 1024 * 1024, ' ');
  EXPECT_EQ(d.request("POST", "/config", {"Content-Type: application/json"}, big).status, 401u);
}

// The framework's body rules, shown on the game-state and settings routes.
TEST_F(ServerTest, JsonBodyRefusals) {
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::string prefix;
  };
  const std::string big = "[" + std::string(3 * 1024 * 1024, ' ') + "]";
  const std::vector<Case> cases = {
      {"no content type", "/gsi/cs2", std::nullopt, "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"text content type", "/gsi/dota2", "text/plain; charset=utf-8", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"json is not a prefix match", "/gsi/dota2", "application/jsonx", "{}", 415,
       "Expected request with `Content-Type: application/json`"},
      {"lone brace", "/gsi/cs2", "application/json", "{", 400,
       "Failed to parse the request body as JSON: "},
      {"empty body", "/gsi/cs2", "application/json", "", 400,
       "Failed to parse the request body as JSON: "},
      {"trailing text", "/gsi/cs2", "application/json", "{} x", 400,
       "Failed to parse the request body as JSON: "},
      {"over two MiB", "/gsi/cs2", "application/json", big, 413,
       "Failed to buffer the request body: length limit exceeded"},
      {"over two MiB with the token route", "/config", "application/json", big, 413,
       "Failed to buffer the request body: length limit exceeded"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    std::vector<std::string> headers{bearer()};
    if (c.content_type) headers.push_back("Content-Type: " + *c.content_type);
    const Reply r = client.request("POST", c.target, headers, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    if (c.status == 400) {
      EXPECT_NE(r.body.find(" at line 1 column "), std::string::npos) << r.body;
    }
  }
  EXPECT_TRUE(session->gsi_posts.empty());
  EXPECT_TRUE(session->config_bodies.empty());
}

TEST_F(ServerTest, BodiesUpToTheLimitAreReadAlsoChunkedAndAfterContinue) {
  const std::string doc = R"({"auth":{"token":")" + std::string(kToken) + R"("},"pad":")";
  const std::string exact = doc + std::string(kMaxBodyBytes - doc.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), kMaxBodyBytes);
  {
    Client c(server.port());
    const Reply r = c.request("POST", "/gsi/cs2", {"Content-Type: application/json"}, exact);
    EXPECT_EQ(r.status, 200u);
    EXPECT_EQ(r.body, R"({"events":2,"status":"ok"})");
  }
  {
    // A client that waits for the go-ahead before it sends its body.
    Client c(server.port());
    std::string head = "POST /gsi/cs2 HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\n"
                       "Content-Length: " +
                       std::to_string(exact.size()) + "\r\n\r\n";
    c.send(head);
    EXPECT_EQ(c.read_some(), "HTTP/1.1 100 Continue\r\n\r\n");
    c.send(exact);
    EXPECT_EQ(c.read_reply().status, 200u);
  }
  {
    // Chunked: the limit applies to the decoded body.
    Client c(server.port());
    std::string head = "POST /gsi/dota2 HTTP/1.1\r\nHost: " + server.host() +
                       "\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n";
    c.send(head + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", exact.size(), exact));
    EXPECT_EQ(c.read_reply().status, 200u);
    Client d(server.port());
    const std::string over = exact + " ";
    d.send(head + fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", over.size(), over));
    const Reply r = d.read_reply();
    EXPECT_EQ(r.status, 413u);
  }
  EXPECT_EQ(session->gsi_posts.size(), 3u);
}

// A body's transfer codings: chunked, last and once, is read; a coding this server does
// not decode, or framing that leaves the body's end open, is refused before the route
// sees anything, and the connection ends.
TEST_F(ServerTest, TransferCodingsOtherThanOneFinalChunkedAreRefused) {
  struct Case {
    std::vector<std::string> codings;  // one Transfer-Encoding line each
    unsigned status;
  };
  const std::vector<Case> cases = {
      {{"chunked"}, 200},          {{"Chunked"}, 200},          {{"gzip, chunked"}, 501},
      {{"identity,chunked"}, 501}, {{"gzip", "chunked"}, 501},  {{"gzip"}, 400},
      {{"chunked, gzip"}, 400},    {{"chunked, chunked"}, 400}, {{"chunked;x=1"}, 400},
  };
  const std::string trigger = R"({"event":"kill"})";
  const std::string game = R"({"auth":{"token":")" + std::string(kToken) + R"("}})";
  std::size_t accepted = 0;
  for (const auto& k : cases) {
    for (const auto& [path, body] : {std::pair{"/trigger", trigger}, std::pair{"/gsi/cs2", game}}) {
      SCOPED_TRACE(fmt::format("{} {}", path, fmt::join(k.codings, " + ")));
      std::string head =
          fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}\r\n", path, server.host(), bearer());
      head += "Content-Type: application/json\r\n";
      for (const auto& coding : k.codings)
        head += "Transfer-Encoding: " + coding + "\r\n";
      Client c(server.port());
      c.send(head + fmt::format("\r\n{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body));
      const Reply r = c.read_reply();
      ASSERT_TRUE(r.ok);
      EXPECT_EQ(r.status, k.status) << r.body;
      if (k.status == 200) {
        ++accepted;
        continue;
      }
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      EXPECT_NE(r.body.find("transfer coding"), std::string::npos) << r.body;
      EXPECT_EQ(r.header("connection"), "close");
      EXPECT_EQ(c.read_some(), "");
      EXPECT_TRUE(c.closed());
    }
  }
  // Only the requests read as sent reached the session.
  EXPECT_EQ(session->pushes.size(), accepted / 2);
  EXPECT_EQ(session->gsi_posts.size(), accepted / 2);
}

TEST_F(ServerTest, UnreadableRequestsGetOneAnswer) {
  Client c(server.port());
  c.send("NOT A REQUEST\r\n\r\n");
  EXPECT_EQ(c.read_reply().status, 400u);
  Client d(server.port());
  d.send("GET /status HTTP/1.1\r\nHost: " + server.host() +
         "\r\nX-Big: " + std::string(32 * 1024, 'a') + "\r\n\r\n");
  EXPECT_EQ(d.read_reply().status, 431u);
}

TEST_F(ServerTest, GameStateTokenTravelsInTheDocument) {
  const std::string t(kToken);
  struct Case {
    std::string name, body;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"right token", R"({"auth":{"token":")" + t + R"("},"map":{"name":"de_dust2"}})", true},
      {"no auth", R"({"map":{}})", false},
      {"trailing space", R"({"auth":{"token":")" + t + R"( "}})", false},
      {"other letter case", R"({"auth":{"token":"K3STR3L0N-T0KEN-0123456789ABCDEF"}})", false},
      {"token as a number", R"({"auth":{"token":12345}})", false},
      {"auth not an object", R"({"auth":")" + t + R"("})", false},
      {"document an array", R"([{"auth":{"token":")" + t + R"("}}])", false},
      // The token written with escapes is still the token.
      {"escaped token", R"({"auth":{"token":"\u006b)" + t.substr(1) + R"("}})", true},
      // The later of two auth blocks counts, as in the parsed document.
      {"right then wrong auth", R"({"auth":{"token":")" + t + R"("},"auth":{"token":"x"}})", false},
      {"escapes but no token", R"({"auth":{"token":"\u0078"},"n":[1,2]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Client client(server.port());
    // No header token: the document's own is the only one looked at.
    const Reply r = client.request("POST", "/gsi/cs2", {"Content-Type: application/json"}, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.accepted ? 200u : 401u);
    EXPECT_EQ(r.body,
              c.accepted
                  ? R"({"events":2,"status":"ok"})"
                  : R"({"message":"bad or missing auth.token in GSI payload","status":"error"})");
  }
  // A post without the token is refused before its document is built; its syntax is
  // still checked first.
  Client bad(server.port());
  EXPECT_EQ(bad.request("POST", "/gsi/dota2", {"Content-Type: application/json"}, "{\"a\":").status,
            400u);
  EXPECT_EQ(bad.request("POST", "/gsi/dota2", {"Content-Type: application/json"},
                        "{\"auth\":{\"token\":\"x\"},\"n\":[1,{\"auth\":2}]}")
                .status,
            401u);
  ASSERT_EQ(session->gsi_posts.size(), 2u);
  EXPECT_EQ(session->gsi_posts[0].first, "cs2");
  // The whole document reaches the session, the auth block included.
  EXPECT_TRUE(session->gsi_posts[0].second.find("auth"));
}

TEST(ServerWithoutToken, GameStateDocumentsOfAnyShapeReachTheSession) {
  auto session = std::make_shared<ScriptedSession>();
  session->gsi_events = 0;
  RunningServer server(session);
  Client c(server.port());
  const Reply r = c.request("POST", "/gsi/dota2", {"Content-Type: application/json"}, "[1,2]");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.body, R"({"events":0,"status":"ok"})");
  ASSERT_EQ(session->gsi_posts.size(), 1u);
  EXPECT_EQ(session->gsi_posts[0].first, "dota2");
}

TEST_F(ServerTest, ConfigRoutes) {
  Client c(server.port());
  const Reply g = c.request("GET", "/config");
  EXPECT_EQ(g.status, 200u);
  EXPECT_EQ(g.header("content-type"), "application/json");
  EXPECT_EQ(g.body, session->config);

  session->next_update = ConfigUpdate{ConfigUpdate::Kind::session_error, "unknown persona 'x'", {}};
  const Reply bad = c.request("POST", "/config", {bearer(), "Content-Type: application/json"},
                              R"({"persona_id":"x"})");
  EXPECT_EQ(bad.status, 400u);
  EXPECT_EQ(bad.body, R"({"message":"unknown persona 'x'","status":"error"})");

  session->next_update =
      ConfigUpdate{ConfigUpdate::Kind::data_error, "missing field `vibe` at line 1 column 2", {}};
  const Reply data =
      c.request("POST", "/config", {bearer(), "Content-Type: application/json"}, "{}");
  EXPECT_EQ(data.status, 422u);
  EXPECT_EQ(
      data.body,
      "Failed to deserialize the JSON body into the target type: missing field `vibe` at line "
      "1 column 2");

  json::Object stored;
  stored.set("persona_id", "naturalist");
  session->next_update = ConfigUpdate{ConfigUpdate::Kind::ok, {}, json::Value(stored)};
  const Reply ok = c.request(
      "POST", "/config", {bearer(), "Content-Type: application/vnd.kestrelon+json; charset=utf-8"},
      R"({"persona_id":"naturalist"})");
  EXPECT_EQ(ok.status, 200u);
  EXPECT_EQ(ok.body, R"({"config":{"persona_id":"naturalist"},"status":"ok"})");
  EXPECT_EQ(ok.header("access-control-allow-origin"), "*");
}

TEST_F(ServerTest, OverlayIsServedAsHtml) {
  const Reply r = get("/overlay");
  EXPECT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_NE(r.body.find("<title>Kestrelon overlay</title>"), std::string::npos);
  EXPECT_NE(r.body.find("AI narrator \u00b7 Kestrelon"), std::string::npos);
  EXPECT_EQ(r.body.find("innerHTML"), std::string::npos);
  EXPECT_FALSE(r.header("access-control-allow-origin"));
}

TEST(ServerBind, PortInUseFailsTheSecondBind) {
  auto session = std::make_shared<ScriptedSession>();
  RunningServer first(session);
  boost::asio::io_context io;
  auto second = ApiServer::bind(io.get_executor(), ApiState{std::nullopt, session}, first.port());
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), std::errc::address_in_use);
}

TEST(TokenCompare, ConstantTimeEqualityIsExact) {
  EXPECT_TRUE(constant_time_equal("abc", "abc"));
  EXPECT_TRUE(constant_time_equal("", ""));
  EXPECT_FALSE(constant_time_equal("abd", "abc"));
  EXPECT_FALSE(constant_time_equal("ab", "abc"));
  EXPECT_FALSE(constant_time_equal("abcd", "abc"));
  EXPECT_FALSE(constant_time_equal("abc", ""));
  EXPECT_FALSE(constant_time_equal(std::string_view("abc\0", 4), "abc"));
}

TEST(ContentTypes, JsonAndItsSuffix) {
  for (const char* yes : {"application/json", "application/json; charset=utf-8", "Application/JSON",
                          "application/ld+json", "application/vnd.api+json;x=y"}) {
    EXPECT_TRUE(is_json_content_type(yes)) << yes;
  }
  for (const char* no : {"", "text/plain", "application/jsonx", "text/json", "application/", "json",
                         "application/x-json5", "multipart/form-data"}) {
    EXPECT_FALSE(is_json_content_type(no)) << no;
  }
}

}  // namespace
}  // namespace kestrelon

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// A request head with a declared body that is never sent.
std::string head_with_length(std::uint16_t port, std::string_view method, std::string_view path,
                             std::uint64_t length, std::string_view extra = {}) {
  return fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}Content-Length: {}\r\n\r\n", method,
                     path, port, extra, length);
}

TEST_F(ServerTest, ABodyNoRouteReadsIsNeitherAwaitedNorKept) {
  // A declared length beyond the limit is refused at once, without waiting for a byte
  // of it, for every kind of refusal; the connection then ends.
  struct Case {
    std::string method, path, extra;
    unsigned status;
  };
  const std::vector<Case> cases = {
      {"POST", "/status", "", 405},
      {"POST", "/trigger", "Content-Type: application/json\r\n", 401},
      {"PUT", "/mute", bearer() + "\r\n", 405},
      {"POST", "/transcript", bearer() + "\r\nContent-Type: text/plain\r\n", 415},
      {"POST", "/trigger", bearer() + "\r\nContent-Type: application/json\r\n", 413},
  };
  for (const Case& k : cases) {
    Client c(server.port(), 3s);
    const auto started = std::chrono::steady_clock::now();
    c.send(head_with_length(server.port(), k.method, k.path, 200'000'000, k.extra));
    const Reply r = c.read_reply();
    ASSERT_TRUE(r.ok) << k.method << " " << k.path;
    EXPECT_EQ(r.status, k.status) << k.path;
    EXPECT_EQ(r.header("connection"), "close") << k.path;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  }
  // A small body of a refused request is read and dropped, and the connection goes on.
  Client c(server.port());
  EXPECT_EQ(c.request("POST", "/status", {"Content-Type: application/json"}, "{\"x\":1}").status,
            405u);
  const std::string chunked = "POST /status HTTP/1.1\r\nHost: " + server.host() +
                              "\r\nTransfer-Encoding: chunked\r\n\r\n100000\r\n" +
                              std::string(0x100000, 'x') + "\r\n0\r\n\r\n";
  c.send(chunked);
  EXPECT_EQ(c.read_reply().status, 405u);
  EXPECT_EQ(c.request("GET", "/status").status, 200u);
}

TEST_F(ServerTest, TwoHostHeadersAreRefused) {
  Client c(server.port());
  const Reply r = c.request(
      "GET", "/status", {"Host: 127.0.0.1:" + std::to_string(server.port()), "Host: evil.example"});
  EXPECT_EQ(r.status, 400u);
  Client d(server.port());
  EXPECT_EQ(d.request("GET", "/status", {"Host: evil.example", "host: " + server.host()}).status,
            400u);
}

// Waits (bounded) until `n` connections wait for a request.
bool wait_idle(RunningServer& server, std::size_t n) {
  for (int i = 0; i < 2000 && server.server().idle_connections() != n; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return server.server().idle_connections() == n;
}

// Many local connections that trickle their requests a byte at a time, each opened again
// as soon as the server closes it: what a program that wants the API for itself does.
class Trickler {
 public:
  Trickler(std::uint16_t port, std::size_t count, std::string opening, std::string trickled,
           std::chrono::milliseconds every = 100ms)
      : port_(port), every_(every), opening_(std::move(opening)), trickled_(std::move(trickled)) {
    for (std::size_t i = 0; i < count; ++i)
      sockets_.push_back(Slot{open(), 0});
    thread_ = std::thread([this] { run(); });
  }
  ~Trickler() {
    stop_ = true;
    thread_.join();
    for (auto& s : sockets_)
      if (s.fd >= 0) ::close(s.fd);
  }
  std::size_t reopened() const { return reopened_.load(); }

 private:
  struct Slot {
    int fd;
    std::size_t sent;
  };
  int open() {
    const int fd = kestrelon::testing::connect_loopback(port_);
    if (fd >= 0 && ::send(fd, opening_.data(), opening_.size(), MSG_NOSIGNAL) < 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  void run() {
    // Bounded: the test ends the trickle long before this.
    for (int round = 0; round < 600 && !stop_; ++round) {
      for (auto& s : sockets_) {
        char sink[512];
        const ssize_t got = s.fd < 0 ? 0 : ::recv(s.fd, sink, sizeof sink, MSG_DONTWAIT);
        const bool gone = s.fd < 0 || got == 0 ||
                          (got < 0 && errno != EAGAIN && errno != EWOULDBLOCK) ||
                          ::send(s.fd, trickled_.data() + s.sent % trickled_.size(), 1,
                                 MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        if (gone) {
          if (s.fd >= 0) ::close(s.fd);
          s = Slot{open(), 0};
          reopened_.fetch_add(1);
        } else {
          ++s.sent;
        }
      }
      std::this_thread::sleep_for(every_);
    }
  }
  std::uint16_t port_;
  std::chrono::milliseconds every_;
  std::string opening_;
  std::string trickled_;
  std::vector<Slot> sockets_;
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> reopened_{0};
  std::thread thread_;
};

// With the cap full of connections that trickle their heads or their game-state bodies,
// /status still answers nearly every try.
TEST(ServerLimitsTest, TricklingClientsDoNotShutTheApiOut) {
  struct Case {
    const char* name;
    std::string opening;
    std::string trickled;
  };
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 256;
  RunningServer server(session, std::string(kToken), limits);
  const std::size_t cap = server.server().max_connections();
  ASSERT_EQ(cap, 256u);
  const std::string host = "Host: " + server.host() + "\r\n";
  const std::vector<Case> cases = {
      {"heads", "G", "ET /status HTTP/1.1\r\n" + host + "X-Padding: " + std::string(200, 'a')},
      {"bodies",
       "POST /gsi/cs2 HTTP/1.1\r\n" + host +
           "Content-Type: application/json\r\nContent-Length: 2000000\r\n\r\n{",
       std::string("\"a\":1,")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Trickler attack(server.port(), cap + cap / 10, c.opening, c.trickled);
    // Trickled heads fill the cap; trickled bodies beyond their own cap are refused and
    // leave room.
    for (int i = 0; i < 1000 && server.server().open_connections() < cap; ++i)
      std::this_thread::sleep_for(5ms);
    if (c.name == std::string_view("heads")) {
      ASSERT_EQ(server.server().open_connections(), cap);
    }
    std::printf("%s: %zu of %zu connections open\n", c.name, server.server().open_connections(),
                cap);
    // A client that keeps its connection and posts now and then with the token, as a
    // button tool does; in between, new connections make room. It is never closed for
    // them: on a busy computer an answer may just take a while.
    Client kept(server.port(), 10s);
    int kept_answered = 0;
    int answered = 0;
    constexpr int kTries = 40;
    const std::string token_header = "Authorization: Bearer " + std::string(kToken);
    for (int i = 0; i < kTries; ++i) {
      if (i % 4 == 0 &&
          kept.request("POST", "/trigger", {"Content-Type: application/json", token_header},
                       R"({"event":"kill"})")
                  .status == 200u) {
        ++kept_answered;
      }
      try {
        Client probe(server.port(), 1s);
        if (probe.request("GET", "/status").status == 200u) ++answered;
      } catch (const std::exception&) {
      }
      std::this_thread::sleep_for(50ms);
    }
    std::printf(
        "%s: %d of %d tries answered, %d of %d on a kept connection, %zu attacking "
        "connections reopened\n",
        c.name, answered, kTries, kept_answered, kTries / 4, attack.reopened());
    EXPECT_GE(answered, kTries * 9 / 10);
    EXPECT_EQ(kept_answered, kTries / 4);
  }
}

// Connections that open many at once and never read what they asked for (the kernel holds
// 4 KiB of it for each).
class UnreadFlood {
 public:
  UnreadFlood(std::uint16_t port, std::size_t count, const std::string& request) {
    for (std::size_t i = 0; i < count; ++i) {
      const int fd = kestrelon::testing::connect_loopback(port, 4096);
      if (fd < 0) continue;
      if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) < 0) {
        ::close(fd);
        continue;
      }
      fds_.push_back(fd);
    }
  }
  ~UnreadFlood() {
    for (const int fd : fds_)
      ::close(fd);
  }
  UnreadFlood(const UnreadFlood&) = delete;
  UnreadFlood& operator=(const UnreadFlood&) = delete;

 private:
  std::vector<int> fds_;
};

// The cap filled by pipelined requests whose answers are never read, or by clients queued
// for the device list: a new /status is still answered, and an overlay's stream opened
// before them gets every entry. (Streams that fill their share: server_room_test.cpp.)
TEST(ServerLimitsTest, UnreadAnswersAndAQueuedLaneLeaveRoom) {
  auto session = std::make_shared<ScriptedSession>();
  // Answers that do not fit what the kernel buffers for a client that does not read
  // (some 3 MiB on loopback).
  session->content_padding = 1024 * 1024;
  ServerLimits limits;
  limits.max_connections = 16;
  // Streams whose clients left are noticed at the next keep-alive.
  limits.keep_alive = 300ms;
  RunningServer server(session, std::nullopt, limits);
  const std::size_t cap = server.server().max_connections();
  ASSERT_EQ(cap, 16u);
  const std::string host = "Host: " + server.host() + "\r\n";
  const auto get = [&host](std::string_view path) {
    return "GET " + std::string(path) + " HTTP/1.1\r\n" + host + "\r\n";
  };
  std::string pipelined;
  for (int i = 0; i < 5; ++i)
    pipelined += get("/content");

  Client overlay(server.port(), 3s);
  overlay.send(get("/events"));
  ASSERT_TRUE(server.wait_for_event_clients(1));
  testing_api::Dechunker overlay_stream;
  std::string overlay_seen;
  int emitted = 0;

  struct Case {
    const char* name;
    std::string request;
    int device_delay_ms;
  };
  const std::vector<Case> cases = {
      {"unread answers", pipelined, 0},
      {"queued device lane", get("/devices"), 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    session->device_delay_ms = c.device_delay_ms;
    {
      UnreadFlood attack(server.port(), cap + cap / 4, c.request);
      for (int i = 0; i < 400 && server.server().open_connections() < cap; ++i)
        std::this_thread::sleep_for(5ms);
      // Long enough for the attack to settle.
      std::this_thread::sleep_for(600ms);
      int answered = 0;
      constexpr int kTries = 10;
      for (int i = 0; i < kTries; ++i) {
        try {
          Client probe(server.port(), 2s);
          if (probe.request("GET", "/status").status == 200u) ++answered;
        } catch (const std::exception&) {
        }
        session->emit(fmt::format(R"({{"id":"overlay-{}"}})", ++emitted));
        std::this_thread::sleep_for(50ms);
      }
      std::printf("%s: %d of %d tries answered\n", c.name, answered, kTries);
      EXPECT_GE(answered, kTries * 9 / 10);
      // The overlay got every entry so far, while the attack lasts.
      const std::string last = fmt::format(R"("id":"overlay-{}")", emitted);
      for (int i = 0; i < 20 && overlay_seen.find(last) == std::string::npos; ++i) {
        const std::string got = overlay.read_some();
        if (got.empty()) break;
        overlay_seen += overlay_stream.feed(got);
      }
      for (int n = 1; n <= emitted; ++n)
        EXPECT_NE(overlay_seen.find(fmt::format(R"("id":"overlay-{}")", n)), std::string::npos)
            << "entry " << n;
      session->device_delay_ms = 0;
    }
    // The attack's connections go before the next case.
    for (int i = 0; i < 1000 && server.server().open_connections() > 1; ++i)
      std::this_thread::sleep_for(5ms);
  }
}

// With a game-state body share filled by bodies that trickle in, a whole post from the
// game is still read and answered, every try: beside large bodies, and beside bodies of a
// game's size, more than their share, each opened again as soon as it is closed.
TEST(ServerLimitsTest, SlowGameStateBodiesMakeRoomForAWholePost) {
  struct Case {
    const char* name;
    std::size_t cap;
    std::size_t bodies;
    std::size_t length;
  };
  const std::vector<Case> cases = {
      {"large bodies", 32, 8, 2'000'000},
      {"bodies of a game's size", 256, 40, 2'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto session = std::make_shared<ScriptedSession>();
    ServerLimits limits;
    limits.max_connections = c.cap;
    RunningServer server(session, std::nullopt, limits);
    const std::string host = "Host: " + server.host() + "\r\n";
    const std::string opening =
        "POST /gsi/cs2 HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(c.length) +
        "\r\n\r\n{";
    // Each two bytes a second.
    Trickler attack(server.port(), c.bodies, opening, "\"a\":1,", 500ms);
    for (int i = 0; i < 1000 && server.server().open_connections() < c.bodies; ++i)
      std::this_thread::sleep_for(5ms);
    std::this_thread::sleep_for(600ms);
    const std::string body =
        R"({"auth":{"token":"x"},"round":{"phase":"live"},"pad":")" + std::string(120, 'p') + "\"}";
    const std::string head =
        "POST /gsi/cs2 HTTP/1.1\r\n" + host +
        "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
        "\r\n\r\n";
    int answered = 0;
    constexpr int kTries = 10;
    for (int i = 0; i < kTries; ++i) {
      Client game(server.port(), 3s);
      // The head first and the body a moment later, so that the body is read on its own.
      game.send(head);
      std::this_thread::sleep_for(20ms);
      game.send(body);
      const Reply r = game.read_reply();
      if (r.status == 200u) ++answered;
      std::this_thread::sleep_for(50ms);
    }
    std::printf("%s: whole posts %d of %d answered, %zu slow bodies reopened\n", c.name, answered,
                kTries, attack.reopened());
    EXPECT_EQ(answered, kTries);
  }
}

TEST(ServerLimitsTest, CapDeadlinesAndStopHoldTheServerOpenForItsOwnUsers) {
  auto session = std::make_shared<ScriptedSession>();
  ServerLimits limits;
  limits.max_connections = 6;
  limits.idle_time = 400ms;
  limits.header_time = 300ms;
  RunningServer server(session, std::nullopt, limits);
  EXPECT_EQ(server.server().max_connections(), 6u);

  // Idle connections up to one below the cap are held, and a request still gets in.
  std::vector<std::unique_ptr<Client>> idle;
  for (std::size_t i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<Client>(server.port(), 3s));
    ASSERT_TRUE(wait_idle(server, i + 1));
  }
  EXPECT_EQ(server.server().open_connections(), 5u);
  {
    Client ok(server.port(), 3s);
    EXPECT_EQ(ok.request("GET", "/status").status, 200u);
    // At the cap, one more still gets in: the connection idle the longest makes room.
    Client over(server.port(), 3s);
    EXPECT_EQ(over.request("GET", "/status").status, 200u);
    EXPECT_EQ(idle[0]->read_some(), "");
    EXPECT_TRUE(idle[0]->closed());
    EXPECT_EQ(server.server().open_connections(), 6u);
  }

  // Silent connections end after the idle time, a slow head after the header time.
  Client slow(server.port(), 3s);
  slow.send("GET /sta");
  const auto started = std::chrono::steady_clock::now();
  // Ended at the deadline: an end of stream or a reset, but nothing more and soon.
  EXPECT_EQ(slow.read_some(), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1500ms);
  // A game-state body that stops coming ends at a deadline that fits its size: a head's
  // time for a small one, not the time the largest body may take.
  Client slow_body(server.port(), 3s);
  slow_body.send("POST /gsi/cs2 HTTP/1.1\r\nHost: " + server.host() +
                 "\r\nContent-Type: application/json\r\nContent-Length: 200\r\n\r\n{\"a\":");
  const auto body_started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow_body.read_some(), "");
  EXPECT_TRUE(slow_body.closed());
  EXPECT_LT(std::chrono::steady_clock::now() - body_started, 1500ms);
  for (auto& c : idle) {
    EXPECT_EQ(c->read_some(), "");
    EXPECT_TRUE(c->closed());
  }
  for (int i = 0; i < 500 && server.server().open_connections() > 0; ++i)
    std::this_thread::sleep_for(2ms);
  EXPECT_EQ(server.server().open_connections(), 0u);

  // Stopping the server ends every connection, event streams included.
  Client events(server.port(), 3s);
  events.send("GET /events HTTP/1.1\r\nHost: " + server.host() + "\r\n\r\n");
  ASSERT_TRUE(server.wait_for_event_clients(1));
  Client waiting(server.port(), 3s);
  EXPECT_EQ(waiting.request("GET", "/status").status, 200u);
  server.server().stop();
  std::string got;
  for (int i = 0; i < 10 && !events.closed(); ++i)
    got += events.read_some();
  EXPECT_TRUE(events.closed());
  EXPECT_EQ(waiting.read_some(), "");
  EXPECT_TRUE(waiting.closed());
  EXPECT_EQ(connection_cap(256, 1024), 256u);
  EXPECT_EQ(connection_cap(256, 256), 64u);
}

}  // namespace
}  // namespace kestrelon
