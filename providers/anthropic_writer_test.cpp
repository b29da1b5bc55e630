/*
 * Runs the writer against a fake Anthropic server with scripted replies and checks both the items
 * that come out and the requests that went in. write_all drains a whole stream into a Written, so
 * each test can compare plain values. The cases cover mixed events, refusals, empty replies, a bad
 * key, the time limit and an oversized event; the temperature test calls the body builder
 * directly, without a server.
 */
#include "providers/anthropic_writer.hpp"

#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/anthropic_events.hpp"
#include "testing/fake_anthropic.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::FakeAnthropic;
using testing::FakeReply;
using testing::run_task;

// What a whole write gave: the error of write itself, or the stream's items.
struct Written {
  // Set only when write gave no stream. Unset with no items means a stream that ended without
  // giving anything.
  std::optional<ProviderError> error;
  std::vector<ProviderResult<std::string>> items;
};

// The writer is held by reference and must outlive the task; run_task finishes it within the
// calling statement.
Task<Written> write_all(Writer& writer, WriteRequest request) {
  Written w;
  auto stream = co_await writer.write(std::move(request));
  if (!stream) {
    w.error = stream.error();
    co_return w;
  }
  // The bound keeps a stream that never ends from looping forever.
  for (int i = 0; i < 100; ++i) {
    auto item = co_await (*stream)->next();
    // An empty item is the end of the stream. Error items are collected like texts and do not stop
    // the loop, so a test also sees what follows them.
    if (!item) break;
    w.items.push_back(std::move(*item));
  }
  co_return w;
}

// The model is set explicitly because the expected request body spells it out.
AnthropicConfig config_for(const FakeAnthropic& fake, std::string key = "sk-test") {
  AnthropicConfig c;
  c.key = std::move(key);
  c.model = "claude-haiku-4-5";
  c.base_url = fake.base_url();
  return c;
}

// 0.9f has no exact binary form; widened to double it prints as 0.8999999761581421, the number in
// the expected body.
WriteRequest request() {
  return WriteRequest{"You are a co-host.", "Say hi", 120, 0.9f};
}

TEST(AnthropicWriter, StreamsTextDeltasAndSendsTheRequest) {
  FakeAnthropic fake;
  // Ten events go in and five items come out. The start and stop events, the input_json_delta, the
  // text that is not JSON and the error without a message give nothing. The empty delta does give
  // an item, and "shot!" arrives after two errors, so an error event does not end the stream.
  fake.replies({testing::sse_reply(
      {R"({"type":"message_start"})", FakeAnthropic::text_delta("Nice "),
       R"({"type":"content_block_delta","delta":{"type":"input_json_delta","text":"x"}})",
       "not json", FakeAnthropic::text_delta(""), FakeAnthropic::error_event("Overloaded"),
       R"({"type":"error"})", R"({"type":"error","error":{"type":"x"}})",
       FakeAnthropic::text_delta("shot!"), R"({"type":"message_stop"})"},
      std::chrono::milliseconds(5))});
  AnthropicWriter writer(config_for(fake));
  Written w = run_task(write_all(writer, request()));
  ASSERT_FALSE(w.error);
  std::vector<ProviderResult<std::string>> expected = {
      std::string("Nice "), std::string(""), std::unexpected(ProviderError::protocol("Overloaded")),
      std::unexpected(ProviderError::protocol("unknown error")), std::string("shot!")};
  EXPECT_EQ(w.items, expected);

  auto seen = fake.requests();
  // Must stop the test on a mismatch, since the lines below index the first request.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/messages");
  EXPECT_EQ(seen[0].header("x-api-key"), "sk-test");
  EXPECT_EQ(seen[0].header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
  // Compared as exact text, so key order and number format are pinned along with the values.
  EXPECT_EQ(seen[0].body, R"({"max_tokens":120,"messages":[{"content":"Say hi","role":"user"}],)"
                          R"("model":"claude-haiku-4-5","stream":true,"system":[{"cache_control":)"
                          R"({"type":"ephemeral"},"text":"You are a co-host.","type":"text"}],)"
                          R"("temperature":0.8999999761581421})");
}

TEST(AnthropicWriter, TemperatureThatIsNotANumberIsNull) {
  // Both kinds of non-finite value have to become null; the finite 1.0 below shows that ordinary
  // values pass through.
  for (float t : {NAN, INFINITY}) {
    auto body = nlohmann::json::parse(anthropic_request_body("m", WriteRequest{"s", "u", 1, t}));
    EXPECT_TRUE(body["temperature"].is_null());
  }
  auto body = nlohmann::json::parse(anthropic_request_body("m", WriteRequest{"s", "u", 1, 1.0f}));
  EXPECT_EQ(body["temperature"], 1.0);
}

TEST(AnthropicWriter, RefusedAndFailedRequests) {
  FakeAnthropic fake;
  const std::string refusal = R"({"type":"error","error":{"type":"authentication_error"}})";
  // One reply for each of the two writes below, in that order: the refusal, then the empty
  // success.
  fake.replies({FakeReply::text(401, refusal), FakeReply::text(200, "")});
  AnthropicWriter writer(config_for(fake));
  Written refused = run_task(write_all(writer, request()));
  // The refusal comes from write itself, with status and body kept, and not as a stream item.
  EXPECT_EQ(refused.error, ProviderError::status_error(401, refusal));

  // An empty reply is an empty line, not an error.
  Written empty = run_task(write_all(writer, request()));
  EXPECT_FALSE(empty.error);
  EXPECT_TRUE(empty.items.empty());

  // A key that cannot be a header: nothing is sent, and the key is not shown.
  AnthropicWriter bad(config_for(fake, "sk-\nsecret"));
  Written w = run_task(write_all(bad, request()));
  ASSERT_TRUE(w.error);
  EXPECT_EQ(w.error->kind, ProviderError::Kind::Http);
  EXPECT_EQ(w.error->text().find("secret"), std::string::npos);
  // Still the two requests from before, so the bad key never reached the server.
  EXPECT_EQ(fake.requests().size(), 2u);

  // Dropped before it is awaited: nothing is sent.
  { auto pending = writer.write(request()); }
  EXPECT_EQ(fake.requests().size(), 2u);
}

TEST(AnthropicWriter, ReplyStillStreamingAtTheLimitEndsWithHttp) {
  FakeAnthropic fake;
  FakeReply slow = testing::sse_reply({FakeAnthropic::text_delta("Hey")});
  slow.hang = true;
  fake.replies({slow});
  AnthropicConfig c = config_for(fake);
  // Replaces the 20 s default so that the test reaches the limit quickly.
  c.client.timeout = std::chrono::milliseconds(300);
  AnthropicWriter writer(c);
  Written w = run_task(write_all(writer, request()));
  // The response had begun in time, so write succeeds. The limit covers the body as well, and its
  // expiry arrives as the item after "Hey".
  ASSERT_FALSE(w.error);
  ASSERT_EQ(w.items.size(), 2u);
  EXPECT_EQ(w.items[0], std::string("Hey"));
  EXPECT_EQ(w.items[1], std::unexpected(ProviderError::http("request timed out")));
}

TEST(AnthropicWriter, OversizedEventEndsWithProtocol) {
  FakeAnthropic fake;
  FakeReply big;
  big.chunked = true;
  // Two chunks of 614,400 bytes without a line break form one unfinished data line of 1,228,806
  // bytes, prefix included. The size check must therefore act before an event is complete.
  big.chunks = {"data: " + std::string(600 * 1024, 'a'), std::string(600 * 1024, 'b')};
  fake.replies({big});
  AnthropicWriter writer(config_for(fake));
  Written w = run_task(write_all(writer, request()));
  // The error is the only item: no part of the text is handed out, and the stream ends after it.
  ASSERT_EQ(w.items.size(), 1u);
  EXPECT_EQ(w.items[0], std::unexpected(ProviderError::protocol("event too large")));
}

}  // namespace
}  // namespace kestrelon
