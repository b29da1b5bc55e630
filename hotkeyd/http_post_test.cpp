/*
 * Runs http_post against a fake server in the same process and checks both sides of its result: an
 * HTTP status, good or bad, comes back as a reply, while an unusable URL, a bad header value, a
 * refused connection or a time-out comes back as an exact error text. The server's record of
 * requests shows what was sent and, for the bad header, that nothing was.
 */
#include "hotkeyd/http_post.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "testing/fake_server.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::FakeReply;

TEST(HotkeydHttpPost, EveryStatusIsAReplyAndOnlyRefusalsAreRead) {
  testing::FakeServer api;
  api.on_http("POST", "/ok", [](const auto&) { return FakeReply::text(204, ""); });
  api.on_http("POST", "/no",
              [](const auto&) { return FakeReply::text(400, R"({"message":"x"})"); });
  api.on_http("POST", "/big",
              [](const auto&) { return FakeReply::text(500, std::string(4096, 'x')); });
  api.on_http("POST", "/slow", [](const auto&) {
    std::this_thread::sleep_for(700ms);
    return FakeReply::text(200, "{}");
  });

  auto ok = http_post(api.base_url() + "/ok", {{"Content-Type", "application/json"}}, "{}");
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok->status, 204u);
  // Unset rather than empty: the body of a 2xx reply is not read.
  EXPECT_EQ(ok->body, std::nullopt);
  ASSERT_TRUE(api.wait_requests(1));
  EXPECT_EQ(api.requests()[0].body, "{}");
  EXPECT_EQ(api.requests()[0].header("content-type"), "application/json");

  auto no = http_post(api.base_url() + "/no", {}, "");
  ASSERT_TRUE(no);
  EXPECT_EQ(no->status, 400u);
  EXPECT_EQ(no->body, R"({"message":"x"})");

  // The reply holds 4096 bytes against a limit of 1024, so the status must survive without the
  // body.
  HttpPostOptions small;
  small.body_limit = 1024;
  auto big = http_post(api.base_url() + "/big", {}, "", small);
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 500u);
  EXPECT_EQ(big->body, std::nullopt);

  HttpPostOptions quick;
  quick.limit = 200ms;
  // The handler sleeps for 700 ms, so returning in under 600 shows that the call stopped at its
  // own limit and did not wait for the reply.
  const auto start = std::chrono::steady_clock::now();
  auto slow = http_post(api.base_url() + "/slow", {}, "", quick);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error(), "request timed out after 200 ms");

  // A host name goes through the resolver.
  auto named = http_post("http://localhost:" + std::to_string(api.port()) + "/ok", {}, "");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->status, 204u);
}

TEST(HotkeydHttpPost, RefusesWhatItCannotSendSafely) {
  testing::FakeServer api;
  struct Case {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://127.0.0.1:3847/trigger", "unsupported URL scheme 'https'"},
      {"127.0.0.1:3847/trigger", "invalid URL: no scheme"},
      {"http:///trigger", "invalid URL: no host"},
      {"http://127.0.0.1:99999/trigger", "invalid URL: bad port"},
      {"http://user@127.0.0.1/trigger", "invalid URL: user names are not supported"},
  };
  // These all fail in the URL parse, before a connection is tried, so nothing has to listen on the
  // ports named. 99999 has five digits and is caught by the range test, not the length test.
  for (const Case& c : cases) {
    auto r = http_post(c.url, {}, "");
    ASSERT_FALSE(r) << c.url;
    EXPECT_EQ(r.error(), c.error) << c.url;
  }
  // A token holding a line break would add a header of its own: nothing is sent.
  auto injected =
      http_post(api.base_url() + "/trigger", {{"Authorization", "Bearer x\r\nX-Admin: yes"}}, "{}");
  ASSERT_FALSE(injected);
  EXPECT_EQ(injected.error(), "header Authorization holds a character not allowed in a header");
  EXPECT_EQ(api.requests().size(), 0u);

  std::string refused_url;
  {
    // The test counts on the server giving up its port at the end of the block, which leaves a URL
    // with no listener behind it.
    testing::FakeServer gone;
    refused_url = gone.base_url() + "/trigger";
  }
  auto refused = http_post(refused_url, {}, "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "connecting: Connection refused");
}

}  // namespace
}  // namespace kestrelon
