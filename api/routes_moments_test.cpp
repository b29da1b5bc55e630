// The trigger, transcript, mute and unmute routes over loopback, on a scripted session.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "api/server_test_support.hpp"

namespace kestrelon {
namespace {

using testing_api::Client;
using testing_api::Reply;
using testing_api::RunningServer;
using testing_api::ScriptedSession;

// Shared by the server and both request helpers. It holds only letters, digits and hyphens, so a
// query can carry it unescaped.
constexpr std::string_view kToken = "moments-token-0123456789abcdef";

// Each test gets its own session and server. A test scripts the session through its fields, sends
// requests over real connections, then checks both the reply and what the session was handed.
class MomentRoutes : public ::testing::Test {
 protected:
  // Must stay above the server: members are built in declaration order, and the server's
  // initializer reads this pointer.
  std::shared_ptr<ScriptedSession> session = std::make_shared<ScriptedSession>();
  RunningServer server{session, std::string(kToken)};

  // Opens a new connection per call. With no content type the header is left out altogether, which
  // the mute route treats differently from a wrong one.
  Reply post(std::string_view path, std::optional<std::string> content_type, std::string body) {
    Client c(server.port());
    std::vector<std::string> headers{"Authorization: Bearer " + std::string(kToken)};
    if (content_type) headers.push_back("Content-Type: " + *content_type);
    return c.request("POST", path, headers, body);
  }
  // Sends the token in its own header, where post() uses the bearer form, so the two helpers cover
  // both ways of showing it.
  Reply get(std::string_view target) {
    Client c(server.port());
    return c.request("GET", target, {"X-Kestrelon-Token: " + std::string(kToken)});
  }
};

TEST_F(MomentRoutes, TriggerFromTheQuery) {
  struct Case {
    std::string query;
    unsigned status;
    std::string body_start;
    std::optional<ScriptedSession::Push> pushed;
  };
  using P = ScriptedSession::Push;
  // An absent event becomes "custom" and then needs a context, so the empty query is refused.
  // "?event=&context=" passes because an event that is present but empty is not "custom", and the
  // context check is skipped. A token key in the query does not upset the reader.
  const std::vector<Case> cases = {
      {"", 400, R"({"message":"custom triggers need a context","status":"error"})", std::nullopt},
      {"?event=custom&context=fell+off+a+cliff", 200, R"({"event":"custom","status":"queued"})",
       P{TriggerSource::webhook, "custom", "fell off a cliff", std::nullopt}},
      {"?event=kill&token=" + std::string(kToken), 200, R"({"event":"kill","status":"queued"})",
       P{TriggerSource::webhook, "kill", std::nullopt, std::nullopt}},
      {"?event=kill&priority=high&source=hotkey", 200, R"({"event":"kill","status":"queued"})",
       P{TriggerSource::hotkey, "kill", std::nullopt, Priority::high}},
      {"?event=&context=", 200, R"({"event":"","status":"queued"})",
       P{TriggerSource::webhook, "", "", std::nullopt}},
      {"?event=kill&event=ace", 400, "Failed to deserialize query string: duplicate field `event`",
       std::nullopt},
      {"?priority=HIGH", 400, "Failed to deserialize query string: unknown variant `HIGH`",
       std::nullopt},
      {"?source=", 400, "Failed to deserialize query string: unknown variant ``", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    // The cases share one session; without this the count below would include earlier pushes.
    session->pushes.clear();
    const Reply r = get("/trigger" + c.query);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    EXPECT_EQ(r.header("access-control-allow-origin"), "*");
    // Both kinds of refusal are 400, so the expected text tells them apart: a query that cannot be
    // read is answered in plain text, a custom trigger without context in JSON.
    if (c.status == 400 && c.body_start.starts_with("Failed")) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
    // Fatal on a mismatch, because the first push is indexed next and must exist. A refused
    // request must leave no push at all.
    ASSERT_EQ(session->pushes.size(), c.pushed ? 1u : 0u);
    if (c.pushed) {
      const auto& p = session->pushes[0];
      EXPECT_EQ(p.source, c.pushed->source);
      EXPECT_EQ(p.event, c.pushed->event);
      EXPECT_EQ(p.context, c.pushed->context);
      EXPECT_EQ(p.priority, c.pushed->priority);
    }
  }
}

TEST_F(MomentRoutes, TriggerFromTheBody) {
  struct Case {
    std::string body;
    unsigned status;
    std::string body_start;
    bool pushed;
  };
  const std::vector<Case> cases = {
      {R"({"context":"fell off a cliff"})", 200, R"({"event":"custom","status":"queued"})", true},
      {R"({"event":"custom","context":"   "})", 400,
       R"({"message":"custom triggers need a context","status":"error"})", false},
      {R"({"event":"custom","context":"\u3000\n"})", 400,
       R"({"message":"custom triggers need a context","status":"error"})", false},
      {R"({"event":"Custom"})", 200, R"({"event":"Custom","status":"queued"})", true},
      {R"({"event":"kill","priority":null,"extra":[1,2]})", 200,
       R"({"event":"kill","status":"queued"})", true},
      {R"({"event":"kill","priority":"URGENT"})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {R"({"event":"kill","event":"ace"})", 422,
       "Failed to deserialize the JSON body into the target type: ", false},
      {R"({"event":5})", 422, "Failed to deserialize the JSON body into the target type: ", false},
      {"{", 400, "Failed to parse the request body as JSON: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    session->pushes.clear();
    const Reply r = post("/trigger", "application/json", c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.body_start)) << r.body;
    EXPECT_EQ(session->pushes.size(), c.pushed ? 1u : 0u);
  }
  // What the session was handed for the last accepted forms.
  session->pushes.clear();
  // A null priority must arrive like an absent one, and the missing source is filled in by the
  // handler as webhook.
  post("/trigger", "application/json", R"({"event":"kill","priority":null,"extra":true})");
  ASSERT_EQ(session->pushes.size(), 1u);
  EXPECT_EQ(session->pushes[0].source, TriggerSource::webhook);
  EXPECT_EQ(session->pushes[0].priority, std::nullopt);
  EXPECT_EQ(session->pushes[0].context, std::nullopt);
  // A 422 names where the reader stopped.
  const Reply bad = post("/trigger", "application/json", R"({"priority":"URGENT"})");
  EXPECT_NE(bad.body.find("unknown variant `URGENT`"), std::string::npos) << bad.body;
  EXPECT_NE(bad.body.find(" at line 1 column "), std::string::npos) << bad.body;
}

TEST_F(MomentRoutes, SessionErrorsBecomeErrorBodies) {
  // Makes the scripted session refuse the push. The handler passes the text on unchanged with 400,
  // and since reply keys come out in byte order the whole body can be compared.
  session->push_error = "unknown preset 'gone'";
  const Reply r = post("/trigger", "application/json", R"({"event":"kill"})");
  EXPECT_EQ(r.status, 400u);
  EXPECT_EQ(r.body, R"({"message":"unknown preset 'gone'","status":"error"})");
}

TEST_F(MomentRoutes, Transcript) {
  EXPECT_EQ(post("/transcript", "text/plain; charset=utf-8", R"({"text":"hi"})").status, 415u);
  EXPECT_EQ(post("/transcript", "application/json", "{").status, 400u);
  const Reply number = post("/transcript", "application/json", R"({"text":5})");
  EXPECT_EQ(number.status, 422u);
  const Reply missing = post("/transcript", "application/json", "{}");
  EXPECT_EQ(missing.status, 422u);
  EXPECT_NE(missing.body.find("missing field `text`"), std::string::npos) << missing.body;
  // None of the four refused requests above may have reached the session.
  EXPECT_TRUE(session->heard.empty());

  // A content type with a +json suffix counts as JSON.
  const Reply quiet = post("/transcript", "application/problem+json", R"({"text":"  ok  "})");
  EXPECT_EQ(quiet.status, 200u);
  EXPECT_EQ(quiet.body, R"({"status":"ok","triggered":false})");
  session->heard_triggers = true;
  const Reply loud = post("/transcript", "application/json", R"({"text":"what a clutch","x":1})");
  EXPECT_EQ(loud.body, R"({"status":"ok","triggered":true})");
  // The text reaches the session as it was sent; trimming is the session's.
  EXPECT_EQ(session->heard, (std::vector<std::string>{"  ok  ", "what a clutch"}));
}

TEST_F(MomentRoutes, MuteLengths) {
  struct Case {
    std::optional<std::string> content_type;
    std::string body;
    unsigned status;
    std::optional<std::uint64_t> muted;
  };
  // Without a content type the body is not read, so even "not even json" mutes for the default 60
  // seconds. With a JSON type the body must parse: an empty one is 400, while {} keeps the
  // default. 18446744073709551615 is the largest 64-bit count and passes; one more is 422, as are
  // null, negative, fractional and quoted values.
  const std::vector<Case> cases = {
      {std::nullopt, "", 200, 60},
      {std::nullopt, "not even json", 200, 60},
      {"application/json", "{}", 200, 60},
      {"application/json", R"({"seconds":300})", 200, 300},
      {"application/json", R"({"seconds":0})", 200, 0},
      {"application/json", R"({"seconds":18446744073709551615})", 200, 18446744073709551615ull},
      {"application/json", R"({"seconds":18446744073709551616})", 422, std::nullopt},
      {"application/json", R"({"seconds":null})", 422, std::nullopt},
      {"application/json", R"({"seconds":-5})", 422, std::nullopt},
      {"application/json", R"({"seconds":2.5})", 422, std::nullopt},
      {"application/json", R"({"seconds":"60"})", 422, std::nullopt},
      {"application/json", "", 400, std::nullopt},
      {"text/plain", R"({"seconds":5})", 415, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content_type.value_or("no content type") + " " + c.body);
    session->mutes.clear();
    const Reply r = post("/mute", c.content_type, c.body);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.status, c.status);
    if (c.muted) {
      // Doubled braces are fmt's escape for literal ones: 300 gives
      // {"seconds":300,"status":"muted"}.
      EXPECT_EQ(r.body, fmt::format(R"({{"seconds":{},"status":"muted"}})", *c.muted));
      // The braces build a list of one element, not a vector of that length, so this also checks
      // that exactly one mute call was made.
      EXPECT_EQ(session->mutes, std::vector<std::uint64_t>{*c.muted});
    } else {
      EXPECT_TRUE(session->mutes.empty());
    }
  }
}

// The handler takes no body, so a wrong content type brings no 415 and broken JSON no 400.
TEST_F(MomentRoutes, UnmuteIgnoresAnyBody) {
  EXPECT_EQ(post("/unmute", std::nullopt, "").body, R"({"status":"ok"})");
  EXPECT_EQ(post("/unmute", "text/plain", "whatever").body, R"({"status":"ok"})");
  EXPECT_EQ(post("/unmute", "application/json", "{").body, R"({"status":"ok"})");
  // One call for each request above, counted on this test's own session.
  EXPECT_EQ(session->unmutes, 3);
}

}  // namespace
}  // namespace kestrelon
