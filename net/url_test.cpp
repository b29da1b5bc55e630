/*
 * Exercises the URL functions with tables and single literals, covering both what must pass and
 * what must be refused. The parsing table also holds the loopback rule in place, including host
 * names that merely begin like a loopback address.
 */
#include "net/url.hpp"

#include <gtest/gtest.h>

namespace kestrelon::net {
namespace {

TEST(Url, SplitsAndRefusesPlainSchemesForRemoteHosts) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
    const char* target;
  };
  // Rows with ok false leave the other columns as fillers, which the loop skips. The expected
  // ports show the defaults too: 443 for https and 80 for http when the text names none.
  const Case cases[] = {
      {"https://api.example.com/v1/messages", true, "api.example.com", 443, "/v1/messages"},
      {"HTTPS://Api.Example.com", true, "api.example.com", 443, "/"},
      {"wss://h.example:8443/tts/websocket?x=1", true, "h.example", 8443, "/tts/websocket?x=1"},
      {"http://127.0.0.1:3000/v1/write", true, "127.0.0.1", 3000, "/v1/write"},
      {"ws://localhost:9/v1/speak", true, "localhost", 9, "/v1/speak"},
      {"http://[::1]:81", true, "::1", 81, "/"},
      {"http://127.8.9.10", true, "127.8.9.10", 80, "/"},
      {"http://api.example.com/v1", false, "", 0, ""},
      {"ws://10.0.0.1/v1/speak", false, "", 0, ""},
      {"http://127.0.0.1.evil.com/", false, "", 0, ""},
      {"http://localhost.evil.com/", false, "", 0, ""},
      {"https://user@host/", false, "", 0, ""},
      {"api.example.com/v1", false, "", 0, ""},
      {"ftp://host/", false, "", 0, ""},
      {"https://host:0/", false, "", 0, ""},
      {"https://host:70000/", false, "", 0, ""},
      {"https:///path", false, "", 0, ""},
  };
  for (const auto& c : cases) {
    auto url = parse_url(c.text);
    ASSERT_EQ(url.has_value(), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port, c.port) << c.text;
    EXPECT_EQ(url->target, c.target) << c.text;
  }
  // Checks the reason as well, since another refusal, such as a bad port, would also yield an
  // error.
  EXPECT_NE(parse_url("http://example.com/").error().find("loopback"), std::string::npos);
}

TEST(Url, HeaderValuesRefuseControlBytes) {
  EXPECT_TRUE(valid_header_value("Bearer abc\tdef"));
  EXPECT_TRUE(valid_header_value(""));
  EXPECT_FALSE(valid_header_value("abc\ndef"));
  EXPECT_FALSE(valid_header_value("abc\rdef"));
  // The length is given because a plain literal would end at the zero byte and the test would see
  // just "a".
  EXPECT_FALSE(valid_header_value(std::string("a\0b", 3)));
  EXPECT_FALSE(valid_header_value("a\x7f"));
  EXPECT_TRUE(valid_header_value("caf\xc3\xa9"));
}

TEST(Url, SegmentEncodingKeepsOneSegment) {
  EXPECT_EQ(encode_segment("dev-1_a.b~c"), "dev-1_a.b~c");
  // The dots stay as they are, because ".." is special only as a whole segment; encoding the slash
  // already keeps this text in one.
  EXPECT_EQ(encode_segment("../x?y=1&z#"), "..%2Fx%3Fy%3D1%26z%23");
  EXPECT_EQ(encode_segment("a b/\xc3\xa9"), "a%20b%2F%C3%A9");
  EXPECT_EQ(encode_segment(".."), "%2E%2E");
  EXPECT_EQ(encode_segment("."), "%2E");
}

TEST(Url, ABaseLosesEveryTrailingSlashAndNothingElse) {
  EXPECT_EQ(without_trailing_slashes("https://relay.example/api//"), "https://relay.example/api");
  EXPECT_EQ(without_trailing_slashes("https://relay.example/a/b"), "https://relay.example/a/b");
  // Nothing but slashes shrinks to an empty text, where the loop must stop.
  EXPECT_EQ(without_trailing_slashes("///"), "");
  EXPECT_EQ(without_trailing_slashes(""), "");
}

}  // namespace
}  // namespace kestrelon::net
