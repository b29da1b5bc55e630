/*
 * Checks the wire texts of the hosted service without any network: the base URL rule, the mapping
 * of refusals, the write stream's events and the request bodies. Most checks are tables of input
 * and exact result. The URL test changes an environment variable of the process and unsets it
 * again before it ends.
 */
#include "providers/hosted_messages.hpp"

#include <cmath>

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(HostedMessages, BaseUrlFromTheEnvironment) {
  EXPECT_EQ(relay_base_url_from("  https://relay.example.com///  "), "https://relay.example.com");
  // With its slash removed nothing is left, so the default applies, as it does for blanks alone.
  EXPECT_EQ(relay_base_url_from("/"), kRelayDefaultBaseUrl);
  EXPECT_EQ(relay_base_url_from(" \t "), kRelayDefaultBaseUrl);
  EXPECT_EQ(relay_base_url_from(std::nullopt), kRelayDefaultBaseUrl);
  // The byte \xff cannot occur in UTF-8, so the whole value is ignored.
  EXPECT_EQ(relay_base_url_from("http://x\xff"), kRelayDefaultBaseUrl);
  ::setenv("KESTRELON_RELAY_URL", "http://127.0.0.1:9/", 1);
  EXPECT_EQ(relay_base_url(), "http://127.0.0.1:9");
  ::unsetenv("KESTRELON_RELAY_URL");
  // This second read, after the variable is gone, would fail if the first value had been kept.
  EXPECT_EQ(relay_base_url(), kRelayDefaultBaseUrl);
}

TEST(HostedMessages, RefusalsMapToProviderErrors) {
  const std::string long_body(300, 'x');
  struct Case {
    std::uint16_t status;
    std::string body;
    ProviderError expected;
  };
  // The first two cases show that the code decides, not the status, and that extra keys and outer
  // spaces do no harm. An error without a message, or with text after the JSON, does not parse, so
  // the raw body becomes the detail. A 502 or 503 with an unreadable body gets the fixed sentence
  // instead, and the 300-character body is cut to 200.
  const std::vector<Case> cases = {
      {401, R"({"error":{"code":"unauthorized","message":"signed out"}})",
       ProviderError::missing_key("kestrelon account")},
      {403, R"( {"error":{"code":"unauthorized","message":"m","extra":1}} )",
       ProviderError::missing_key("kestrelon account")},
      {429, R"({"error":{"code":"rate_limited","message":"Slow down"}})",
       ProviderError::status_error(429, "Slow down")},
      {401, R"({"error":{"code":"unauthorized"}})",
       ProviderError::status_error(401, R"({"error":{"code":"unauthorized"}})")},
      {503, "<html>down</html>", ProviderError::status_error(503, std::string(kRelayUnreachable))},
      {502, "", ProviderError::status_error(502, std::string(kRelayUnreachable))},
      {500, long_body, ProviderError::status_error(500, std::string(200, 'x'))},
      {400, "", ProviderError::status_error(400, "")},
      {500, R"({"error":{"code":"a","message":"b"}} x)",
       ProviderError::status_error(500, R"({"error":{"code":"a","message":"b"}} x)")},
  };
  for (const auto& c : cases)
    EXPECT_EQ(map_relay_error(c.status, c.body), c.expected) << c.body;
  // Characters, not bytes.
  std::string accents;
  for (int i = 0; i < 250; ++i)
    accents += "\xc3\xa9";
  // The 250 letters of two bytes each are cut to 200 letters, hence 400 bytes; a cut by bytes
  // would give 200.
  EXPECT_EQ(map_relay_error(500, accents).detail.size(), 400u);
}

TEST(HostedMessages, WriteEvents) {
  using Item = std::optional<ProviderResult<std::string>>;
  struct Case {
    const char* data;
    Item expected;
  };
  // An empty text is an item of its own, while an event without text is none. The third and fourth
  // cases fix the precedence: done hides both error and text, and error hides text. A wrong type,
  // a repeated key and broken JSON all give nothing.
  const Case cases[] = {
      {R"({"text":"Hi"})", Item(std::string("Hi"))},
      {R"({"text":""})", Item(std::string(""))},
      {R"({"done":true,"error":"x","text":"y"})", Item()},
      {R"({"error":"model down","text":"y"})",
       Item(std::unexpected(ProviderError::protocol("model down")))},
      {R"({})", Item()},
      {"not json", Item()},
      {R"({"text":1})", Item()},
      {R"({"text":"a","text":"b"})", Item()},
      {R"({"text":null,"error":null})", Item()},
  };
  for (const auto& c : cases)
    EXPECT_EQ(hosted_event_item(c.data), c.expected) << c.data;
}

TEST(HostedMessages, Bodies) {
  // The float 0.9f is widened to a double before it is written, which brings out the long decimal.
  EXPECT_EQ(hosted_write_body(WriteRequest{"sys", "usr", 80, 0.9f}),
            R"({"max_tokens":80,"system":"sys","temperature":0.8999999761581421,"user":"usr"})");
  EXPECT_EQ(hosted_write_body(WriteRequest{"s", "u", 1, NAN}),
            R"({"max_tokens":1,"system":"s","temperature":null,"user":"u"})");
  EXPECT_EQ(hosted_begin_message("persona:bob"), R"({"type":"begin","voice":"persona:bob"})");
  // The leading space and the bracketed cue must reach the service unchanged, so the text is not
  // trimmed.
  EXPECT_EQ(hosted_text_message(" [laughs] hi"), R"({"text":" [laughs] hi","type":"text"})");
  EXPECT_EQ(hosted_render_body("v", "t"), R"({"text":"t","voice":"v"})");
}

}  // namespace
}  // namespace kestrelon
