/*
 * Runs the hosted writer and speaker against a local fake service, over real HTTP and WebSocket
 * connections. A test scripts the fake first, builds a provider with config_for, and drives it
 * through write_all or speak_all, which collect all that comes back into plain values. The results
 * are compared whole, and then the fake's own record shows what was sent. Scripted replies are
 * used up in order, so the order of calls within a test matters.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::FakeHosted;
using testing::FakeReply;
using testing::HostedSpeakScript;
using testing::run_task;
using testing::WsFrame;
using Out = ProviderResult<std::optional<AudioChunk>>;

// The added slash makes each test also depend on the provider removing it. The limit of 5 seconds
// replaces the longer defaults, so a stalled call fails soon.
HostedConfig config_for(const FakeHosted& fake, std::string token = "dev-token") {
  HostedConfig c;
  c.base_url = fake.base_url() + "/";
  c.token = std::move(token);
  c.client = hosted_client(std::chrono::seconds(5));
  return c;
}

// The first part of the result is set when the stream could not be opened, and then there are no
// items. Errors inside an open stream are among the items.
Task<std::pair<std::optional<ProviderError>, std::vector<ProviderResult<std::string>>>> write_all(
    Writer& writer) {
  std::pair<std::optional<ProviderError>, std::vector<ProviderResult<std::string>>> out;
  // 0.5 is exact in binary, so the body compared below shows it as 0.5.
  WriteRequest request{"sys", "usr", 60, 0.5f};
  auto stream = co_await writer.write(std::move(request));
  if (!stream) {
    out.first = stream.error();
    co_return out;
  }
  // The cap makes a stream that does not end fail the comparison instead of hanging the test.
  for (int i = 0; i < 50; ++i) {
    auto item = co_await (*stream)->next();
    if (!item) break;
    out.second.push_back(std::move(*item));
  }
  co_return out;
}

// A caller that names no client options still gets the service's limits: 30 s for one
// line's write, 60 s for a whole render; the speech socket has none of its own.
TEST(HostedConfig, TheWholeRequestLimitsAreTheProvidersOwnDefaults) {
  HostedConfig bare;
  bare.token = "t";
  EXPECT_EQ(HostedWriter(bare).client_options().timeout, std::chrono::seconds(30));
  EXPECT_EQ(HostedSpeaker(bare).client_options().timeout, std::chrono::seconds(60));
  // The default changes the whole-request limit and leaves the idle limit as ClientOptions has it.
  EXPECT_EQ(HostedWriter(bare).client_options().idle, net::ClientOptions{}.idle);
  // A limit named by the caller applies to both providers in place of their own defaults.
  HostedConfig chosen = bare;
  chosen.client = hosted_client(std::chrono::seconds(5));
  EXPECT_EQ(HostedWriter(chosen).client_options().timeout, std::chrono::seconds(5));
  EXPECT_EQ(HostedSpeaker(chosen).client_options().timeout, std::chrono::seconds(5));
}

TEST(HostedWriter, StreamsTheLineAndMapsRefusals) {
  FakeHosted fake;
  // One reply for each of the three writes below. In the first, neither the error nor the done
  // event ends the stream: the error is one item, done is none, and the text after each still
  // arrives.
  fake.write_replies(
      {testing::sse_reply({FakeHosted::text_event("Nice "), FakeHosted::error_event("hiccup"),
                           FakeHosted::text_event("one"), FakeHosted::done_event(),
                           FakeHosted::text_event("after done")}),
       FakeHosted::error_reply(401, "unauthorized", "Sign in again"),
       FakeHosted::error_reply(429, "rate_limited", "Slow down")});
  HostedWriter writer(config_for(fake));
  EXPECT_EQ(writer.name(), "hosted");
  auto [error, items] = run_task(write_all(writer));
  ASSERT_FALSE(error);
  std::vector<ProviderResult<std::string>> expected = {
      std::string("Nice "), std::unexpected(ProviderError::protocol("hiccup")), std::string("one"),
      std::string("after done")};
  EXPECT_EQ(items, expected);
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].target, "/v1/write");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer dev-token");
  EXPECT_EQ(seen[0].body, R"({"max_tokens":60,"system":"sys","temperature":0.5,"user":"usr"})");

  // The second and third scripted replies: the 401 with its code becomes a missing key, and the
  // 429 keeps the service's message.
  EXPECT_EQ(run_task(write_all(writer)).first, ProviderError::missing_key("kestrelon account"));
  EXPECT_EQ(run_task(write_all(writer)).first, ProviderError::status_error(429, "Slow down"));

  // A token that cannot be a header value never leaves the program, nor shows.
  HostedWriter bad(config_for(fake, "tok\r\nen"));
  auto refused = run_task(write_all(bad)).first;
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->kind, ProviderError::Kind::Http);
  // The error must not repeat any part of the token, since its text may be shown.
  EXPECT_EQ(refused->text().find("tok"), std::string::npos);
  // Plain http to a host that is not loopback is refused.
  HostedConfig remote = config_for(fake);
  remote.base_url = "http://relay.example.com";
  HostedWriter r(remote);
  EXPECT_EQ(run_task(write_all(r)).first->kind, ProviderError::Kind::Http);
  // These are the stream and the two refusals; the write with the bad token added no request to
  // the fake.
  EXPECT_EQ(fake.requests().size(), 3u);
}

// What one run of speak_all gave. If speak_error is set, the other two are empty.
struct Spoken {
  std::optional<ProviderError> speak_error;
  std::vector<ProviderResult<void>> pushes;
  std::vector<Out> audio;
};

// Pushes the pieces, finishes twice and pushes once more before reading any audio. The last three
// entries of pushes are therefore the finish, the repeated finish and the refused late piece.
Task<Spoken> speak_all(Speaker& speaker, std::vector<std::string> pieces) {
  Spoken s;
  auto stream = co_await speaker.speak("persona:naturalist");
  if (!stream) {
    s.speak_error = stream.error();
    co_return s;
  }
  for (const auto& p : pieces)
    s.pushes.push_back(co_await stream->session->push_text(p));
  s.pushes.push_back(co_await stream->session->finish());
  s.pushes.push_back(co_await stream->session->finish());
  s.pushes.push_back(co_await stream->session->push_text("late"));
  // Reads on after a first error to show whether the stream stays open or ends; a second error,
  // the end of the stream or 20 reads stop the loop.
  bool errored = false;
  for (int i = 0; i < 20; ++i) {
    auto chunk = co_await stream->audio->next_chunk();
    s.audio.push_back(chunk);
    if (chunk && !*chunk) break;
    if (!chunk) {
      if (errored) break;
      errored = true;
    }
  }
  co_return s;
}

TEST(HostedSpeaker, StreamsAnUtterance) {
  FakeHosted fake;
  HostedSpeakScript script;
  // Both come before "ready" and must leave no trace: the audio is dropped and the unknown message
  // is skipped, so no 9.0 appears below.
  script.before_ready = {FakeHosted::audio({9.0f}), WsFrame{true, R"({"type":"queued"})"}};
  script.ready = R"({"type":"ready","sample_rate":16000})";
  // Ten bytes: two samples, expected below as 0.5 and -1.0, and two bytes left over, which are
  // dropped. The length is given because the text contains zero bytes, where a plain C string
  // would end.
  std::string ten("\0\0\0\x3f\0\0\x80\xbf\x01\x02", 10);
  // The two bytes "ab" do not fill a sample and give an empty chunk, "progress" gives no chunk,
  // and "done" gives the empty final one.
  script.frames = {FakeHosted::audio({0.25f}), WsFrame{false, ten}, WsFrame{false, "ab"},
                   WsFrame{true, R"({"type":"progress"})"}, WsFrame{true, R"({"type":"done"})"}};
  fake.speak_script(script);
  HostedSpeaker speaker(config_for(fake));
  EXPECT_EQ(speaker.sample_rate(), 24000u);
  Spoken s = run_task(speak_all(speaker, {"[laughs] Nice", "", " shot "}));
  ASSERT_FALSE(s.speak_error) << s.speak_error->text();
  // This is the late piece, pushed after finish.
  EXPECT_EQ(s.pushes.back(),
            std::unexpected(ProviderError::protocol("utterance already finished")));
  // The chunks carry 16000, the rate named in "ready", not the 24000 that sample_rate() states.
  std::vector<Out> expected = {
      Out(AudioChunk{{0.25f}, 16000, false}), Out(AudioChunk{{0.5f, -1.0f}, 16000, false}),
      Out(AudioChunk{{}, 16000, false}), Out(AudioChunk{{}, 16000, true}), Out(std::nullopt)};
  EXPECT_EQ(s.audio, expected);
  ASSERT_TRUE(fake.wait_sockets(1));
  auto log = fake.sockets()[0];
  EXPECT_EQ(log.handshake.target, "/v1/speak");
  EXPECT_EQ(log.handshake.header("authorization"), "Bearer dev-token");
  std::vector<std::string> sent;
  for (const auto& f : log.received)
    sent.push_back(f.data);
  // The empty piece, the second finish and the late piece have left no message here.
  EXPECT_EQ(sent, (std::vector<std::string>{R"({"type":"begin","voice":"persona:naturalist"})",
                                            R"({"text":"[laughs] Nice","type":"text"})",
                                            R"({"text":" shot ","type":"text"})",
                                            R"({"type":"finish"})"}));
}

// Each script makes the utterance fail at another point. Failures before "ready" come back from
// speak itself; later ones arrive through the audio stream, which ends after them except in the
// garbled case.
TEST(HostedSpeaker, FailuresBeforeAndDuringTheUtterance) {
  struct Case {
    const char* name;
    HostedSpeakScript script;
    std::optional<ProviderError> speak_error;
    std::vector<Out> audio;
  };
  HostedSpeakScript refused;
  refused.refuse = FakeHosted::error_reply(401, "unauthorized", "Sign in");
  HostedSpeakScript down;
  down.refuse = FakeReply::text(503, "<html>", "text/html");
  HostedSpeakScript closed;
  closed.close_before_ready = true;
  HostedSpeakScript refusal;
  refusal.ready = R"({"type":"error","message":"no credits"})";
  // Without a sample rate in "ready" the utterance would run at 24000, but the error that follows
  // ends it before any audio. The error has no message either, so the fixed text "relay error"
  // stands in.
  HostedSpeakScript no_rate;
  no_rate.ready = R"({"type":"ready"})";
  no_rate.frames = {WsFrame{true, R"({"type":"error"})"}};
  // A message that is not JSON, with audio after it, shows that one broken message does not end
  // the stream.
  HostedSpeakScript garbled;
  garbled.frames = {WsFrame{true, "{"}, FakeHosted::audio({1.0f})};
  garbled.close_after = true;
  // This and the next script differ in how the connection ends: an orderly close counts as the end
  // of the utterance, a plain drop as an error.
  HostedSpeakScript quiet_close;
  quiet_close.frames = {FakeHosted::audio({1.0f})};
  quiet_close.close_after = true;
  HostedSpeakScript gone;
  gone.frames = {FakeHosted::audio({1.0f})};
  gone.drop_after = true;

  std::vector<Case> cases;
  cases.push_back(
      {"unauthorized upgrade", refused, ProviderError::missing_key("kestrelon account"), {}});
  cases.push_back(
      {"unreachable", down, ProviderError::status_error(503, std::string(kRelayUnreachable)), {}});
  cases.push_back(
      {"closed before ready", closed, ProviderError::websocket("relay closed before ready"), {}});
  cases.push_back({"refused utterance", refusal, ProviderError::protocol("no credits"), {}});
  cases.push_back(
      {"error without message",
       no_rate,
       std::nullopt,
       {Out(std::unexpected(ProviderError::protocol("relay error"))), Out(std::nullopt)}});
  cases.push_back({"close without done",
                   quiet_close,
                   std::nullopt,
                   {Out(AudioChunk{{1.0f}, 24000, false}), Out(std::nullopt)}});
  // A connection that just ends cut the utterance off: not its end.
  cases.push_back({"dropped without done",
                   gone,
                   std::nullopt,
                   {Out(AudioChunk{{1.0f}, 24000, false}),
                    Out(std::unexpected(ProviderError::websocket(
                        "the connection dropped before the utterance ended"))),
                    Out(std::nullopt)}});
  // A new fake for each case keeps one script from reaching into the next.
  for (auto& c : cases) {
    FakeHosted fake;
    fake.speak_script(c.script);
    HostedSpeaker speaker(config_for(fake));
    Spoken s = run_task(speak_all(speaker, {"hi"}));
    EXPECT_EQ(s.speak_error, c.speak_error) << c.name;
    // After a failed speak there is no audio to compare.
    if (!c.speak_error) {
      EXPECT_EQ(s.audio, c.audio) << c.name;
    }
  }

  // Run apart from the table because the error carries the parser's own wording, of which just the
  // kind and the position are checked.
  FakeHosted fake;
  fake.speak_script(garbled);
  HostedSpeaker speaker(config_for(fake));
  Spoken s = run_task(speak_all(speaker, {"hi"}));
  // Stops here if there are too few entries, because the next lines index the first two.
  ASSERT_GE(s.audio.size(), 2u);
  ASSERT_FALSE(s.audio[0]);
  EXPECT_EQ(s.audio[0].error().kind, ProviderError::Kind::Protocol);
  EXPECT_NE(s.audio[0].error().detail.find("at line 1 column"), std::string::npos);
  EXPECT_EQ(s.audio[1], Out(AudioChunk{{1.0f}, 24000, false}));  // the audio side stays open
}

TEST(HostedSpeaker, UrlsTokensAndCancel) {
  EXPECT_EQ(hosted_speak_url("https://r.example"), "wss://r.example/v1/speak");
  EXPECT_EQ(hosted_speak_url("http://127.0.0.1:5"), "ws://127.0.0.1:5/v1/speak");
  EXPECT_EQ(hosted_speak_url("r.example"), "r.example/v1/speak");

  FakeHosted fake;
  // The line break makes the token unfit for a header, which speak finds before it connects.
  HostedSpeaker bad(config_for(fake, "line\nbreak"));
  EXPECT_EQ(run_task(speak_all(bad, {})).speak_error, ProviderError::protocol("bad token header"));
  HostedConfig schemeless = config_for(fake);
  // Without a scheme the URL does not parse, so the failure is of the WebSocket kind though no
  // socket was opened.
  schemeless.base_url = "127.0.0.1";
  HostedSpeaker nowhere(schemeless);
  EXPECT_EQ(run_task(speak_all(nowhere, {})).speak_error->kind, ProviderError::Kind::WebSocket);
  // Both were refused before anything was sent to the fake.
  EXPECT_EQ(fake.requests().size(), 0u);

  HostedSpeaker speaker(config_for(fake));
  // Finishes first, to show that cancel still sends its message then, and that a push after both
  // is refused.
  auto cancel_after_finish = [&]() -> Task<ProviderResult<void>> {
    auto stream = co_await speaker.speak("v");
    if (!stream) co_return std::unexpected(stream.error());
    co_await stream->session->finish();
    co_await stream->session->cancel();
    co_return co_await stream->session->push_text("x");
  };
  EXPECT_EQ(run_task(cancel_after_finish()),
            std::unexpected(ProviderError::protocol("utterance already finished")));
  ASSERT_TRUE(fake.wait_sockets(1));
  auto log = fake.sockets()[0];
  // "begin", "finish" and "cancel"; the refused push added nothing. The count is checked first
  // because the entries are read by index.
  ASSERT_EQ(log.received.size(), 3u);
  EXPECT_EQ(log.received[1].data, R"({"type":"finish"})");
  EXPECT_EQ(log.received[2].data, R"({"type":"cancel"})");
  EXPECT_TRUE(log.client_closed);
  // The client's close frame carries no status code.
  EXPECT_FALSE(log.close_had_code);
}

TEST(HostedSpeaker, Renders) {
  FakeHosted fake;
  // Not a real sound file: render hands the body on byte for byte and does not look into it. The
  // length is given so that all six bytes are taken.
  const std::string wav("RIFF\x01\x02", 6);
  fake.render_replies({FakeReply::text(200, wav, "audio/wav"),
                       FakeReply::text(503, "<html>busy</html>", "text/html")});
  HostedSpeaker speaker(config_for(fake));
  auto bytes = run_task(speaker.render("voice-9", "[sighs] fine"));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), wav);
  // Uses the second scripted reply: an HTML body under a 503 gives the fixed sentence, as it does
  // for the speech socket.
  EXPECT_EQ(run_task(speaker.render("v", "t")).error(),
            ProviderError::status_error(503, std::string(kRelayUnreachable)));
  auto seen = fake.requests();
  EXPECT_EQ(seen[0].target, "/v1/render");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer dev-token");
  EXPECT_EQ(seen[0].body, R"({"text":"[sighs] fine","voice":"voice-9"})");
}

}  // namespace
}  // namespace kestrelon
