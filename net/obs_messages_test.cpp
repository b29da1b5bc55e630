/*
 * Checks the message functions against literal JSON, going from the greeting through the outgoing
 * texts to the matching of responses. Incoming samples pass through one parse helper, while
 * outgoing texts are compared byte for byte, so a change in key order or spacing fails here. The
 * odd shapes among the samples pin down which defaults a malformed message falls back to.
 */
#include "net/obs_messages.hpp"

#include <gtest/gtest.h>

namespace kestrelon::net {
namespace {

// A sample that does not parse marks the test as failed and yields a null value, so the caller can
// carry on without dereferencing an empty result.
json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::Value();
}

TEST(ObsMessages, AuthStringFollowsThePublishedScheme) {
  // Worked out independently of this code.
  EXPECT_EQ(obs_auth_string("supersecretpassword", "lM6XepfxLMzMr4jP6ghIHlEGfHvA23cnW9cOuIyEVsM=",
                            "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
            "cnomLJTwisW0IS7dAZ3fAyqmaHNMEAhbWoUBy7IVIBg=");
  EXPECT_EQ(obs_auth_string("", "", ""), "XEB0z23rR/W2r5xf4+C70OQrlZb+iKxU1ca275h+DyA=");
}

TEST(ObsMessages, HelloIsReadWithItsDefaults) {
  auto full = read_obs_hello(parse(
      R"({"op":0,"d":{"obsWebSocketVersion":"5.1.0","rpcVersion":1,
          "authentication":{"salt":"s","challenge":"c"}}})"));
  // The fatal assertion stops the test here, since the lines below dereference the result.
  ASSERT_TRUE(full);
  EXPECT_EQ(full->version, "5.1.0");
  EXPECT_TRUE(full->auth_required);
  EXPECT_EQ(full->salt, "s");
  EXPECT_EQ(full->challenge, "c");

  // An authentication entry of any shape asks for a password; missing texts are empty.
  auto bare = read_obs_hello(parse(R"({"op":0,"d":{"obsWebSocketVersion":5,"authentication":1}})"));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->version, "?");
  EXPECT_TRUE(bare->auth_required);
  EXPECT_EQ(bare->salt, "");

  auto open = read_obs_hello(parse(R"({"op":0,"d":{}})"));
  ASSERT_TRUE(open);
  EXPECT_FALSE(open->auth_required);
  EXPECT_EQ(open->version, "?");

  auto empty = read_obs_hello(parse(R"({"op":0,"d":{"obsWebSocketVersion":""}})"));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->version, "?");

  // In turn: another op, op as text, op as a float, no op at all, and a root that is not an
  // object.
  for (const char* other : {R"({"op":2,"d":{}})", R"({"op":"0"})", R"({"op":0.0})", "{}", "[]"}) {
    auto r = read_obs_hello(parse(other));
    ASSERT_FALSE(r) << other;
    EXPECT_EQ(r.error(), "expected Hello");
  }
}

TEST(ObsMessages, OutgoingTextsAreCompactWithSortedKeys) {
  EXPECT_EQ(obs_identify_text(std::nullopt),
            R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})");
  EXPECT_EQ(obs_identify_text("proof"),
            R"({"d":{"authentication":"proof","eventSubscriptions":0,"rpcVersion":1},"op":1})");
  json::Object data;
  // The keys are set in descending order on purpose: the expected text has inputName first, which
  // shows that the order of the set calls does not reach the output.
  data.set("inputVolumeDb", -18.0f);
  data.set("inputName", "Game");
  EXPECT_EQ(obs_request_text("SetInputVolume", obs_request_id(12), json::Value(data)),
            R"({"d":{"requestData":{"inputName":"Game","inputVolumeDb":-18.0},)"
            R"("requestId":"ks-12","requestType":"SetInputVolume"},"op":6})");
  EXPECT_EQ(obs_request_text("GetInputList", "ks-1", json::Value(json::Object())),
            R"({"d":{"requestData":{},"requestId":"ks-1","requestType":"GetInputList"},"op":6})");
}

TEST(ObsMessages, ResponsesMatchTheirRequestOnly) {
  struct Case {
    const char* message;
    bool matches;
    bool ok;
    const char* text;  // the data written, or the error
  };
  // The first five rows carry the awaited id and differ in status, data and comment; a result or
  // comment of the wrong type acts like a missing one. The last five do not match: another id, a
  // numeric id, an event, another op despite the right id, and a bare text.
  const Case cases[] = {
      {R"({"op":7,"d":{"requestId":"ks-3","requestStatus":{"result":true},"responseData":{"a":1}}})",
       true, true, R"({"a":1})"},
      {R"({"op":7,"d":{"requestId":"ks-3","requestStatus":{"result":true}}})", true, true, "null"},
      {R"({"op":7,"d":{"requestId":"ks-3","requestStatus":{"result":false}}})", true, false,
       "GetInputList: request failed"},
      {R"({"op":7,"d":{"requestId":"ks-3","requestStatus":{"result":false,"comment":"No source"}}})",
       true, false, "GetInputList: No source"},
      {R"({"op":7,"d":{"requestId":"ks-3","requestStatus":{"result":"true","comment":5}}})", true,
       false, "GetInputList: request failed"},
      {R"({"op":7,"d":{"requestId":"ks-2","requestStatus":{"result":true}}})", false, false, ""},
      {R"({"op":7,"d":{"requestId":3}})", false, false, ""},
      {R"({"op":5,"d":{"eventType":"X"}})", false, false, ""},
      {R"({"op":9,"d":{"requestId":"ks-3"}})", false, false, ""},
      {R"("text")", false, false, ""},
  };
  for (const Case& c : cases) {
    auto r = match_obs_response(parse(c.message), "ks-3", "GetInputList");
    ASSERT_EQ(r.has_value(), c.matches) << c.message;
    if (!r) continue;
    ASSERT_EQ(r->has_value(), c.ok) << c.message;
    // The first star opens the optional and the second the expected. The conditional evaluates one
    // side only, so neither the value nor the error is read in the wrong state.
    EXPECT_EQ(c.ok ? json::write(**r) : r->error(), c.text) << c.message;
  }
  EXPECT_TRUE(is_obs_identified(parse(R"({"op":2,"d":{}})")));
  EXPECT_FALSE(is_obs_identified(parse(R"({"op":7,"d":{}})")));
}

}  // namespace
}  // namespace kestrelon::net
