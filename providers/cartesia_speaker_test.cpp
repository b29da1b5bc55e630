/*
 * Runs the speaker against a scripted fake server and checks both ends: the results the caller
 * gets and the requests the server received. Each test scripts the fake first, builds a speaker on
 * its addresses through config_for, and drives a coroutine to its end with run_task. The helper
 * coroutines collect pushes, reads and errors into plain values, so the assertions run after the
 * conversation is over. Tests of time limits use short real delays and compare elapsed time with
 * bounds wide enough for a slow machine.
 */
#include "providers/cartesia_speaker.hpp"

#include <cstdlib>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "providers/cartesia_messages.hpp"
#include "testing/fake_cartesia.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::CartesiaScript;
using testing::FakeCartesia;
using testing::FakeReply;
using testing::run_task;
using testing::WsFrame;

// Builds the configuration the way a user would, then overrides what a test must control. Setting
// flush here also removes the influence of KESTRELON_CARTESIA_FLUSH, which cartesia_config_new has
// just read.
CartesiaConfig config_for(const FakeCartesia& fake, bool flush = false) {
  auto c = cartesia_config_new("ck-test");
  EXPECT_TRUE(c.has_value());
  c->ws_url = fake.ws_url();
  c->bytes_url = fake.bytes_url();
  c->flush = flush;
  c->client.idle = std::chrono::seconds(5);
  return *c;
}

// The socket opens beside the writer, which may take longer than the idle limit to its
// first text: nothing is owed then, so the reader waits. Once text is sent, a silent peer
// ends the read after the limit.
using Read = std::optional<ProviderResult<std::optional<AudioChunk>>>;

// Runs detached, so the result and the timer are shared with the waiting coroutine. The audio
// pointer is not owned: the stream must outlive the read, which holds because the caller returns
// only once a result is there.
Task<void> read_into(SpeechAudio* audio, std::shared_ptr<Read> out,
                     std::shared_ptr<boost::asio::steady_timer> done) {
  *out = co_await audio->next_chunk();
  // The result is stored first, so whoever this wakes finds it in place.
  done->cancel();
}

// Starts the read before there is any text, lets the writer dawdle for writer_time, then sends one
// piece and finishes. Returns whatever that single read gave.
Task<ProviderResult<std::optional<AudioChunk>>> read_after_a_slow_writer(
    Speaker& speaker, std::chrono::milliseconds writer_time) {
  auto stream = co_await speaker.speak("voice-1");
  if (!stream) co_return std::unexpected(stream.error());
  auto ex = co_await boost::asio::this_coro::executor;
  auto got = std::make_shared<Read>();
  // Used as a signal, not as a clock: read_into cancels it to wake the waiter, and the hour is
  // just longer than a test takes.
  auto done = std::make_shared<boost::asio::steady_timer>(ex, std::chrono::hours(1));
  boost::asio::co_spawn(ex, read_into(stream->audio.get(), got, done), boost::asio::detached);
  boost::asio::steady_timer writer(ex, writer_time);
  co_await writer.async_wait(boost::asio::use_awaitable);
  if (*got) co_return std::move(**got);  // the read ended before any text was sent
  (void)co_await stream->session->push_text("Hello there.");
  (void)co_await stream->session->finish();
  // One thread runs this test's io_context: the reader either ended already or ends
  // while this waits.
  boost::system::error_code ec;
  // Cancelling a timer ends only waits already begun, so a read that finished earlier must be
  // noticed through got, or this would wait the full hour. The cancellation arrives as an error
  // code, which redirect_error keeps from being thrown.
  if (!*got) co_await done->async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
  co_return std::move(**got);
}

// The writer takes 700 ms against an idle limit of 200 ms. If the limit ran while nothing was
// owed, the read would fail before the text was sent and the answered case would get no chunk.
TEST(CartesiaSpeaker, TheIdleLimitCountsOnlyWhileAnAnswerIsOwed) {
  for (const bool answered : {true, false}) {
    SCOPED_TRACE(answered ? "answered" : "silent");
    FakeCartesia fake;
    CartesiaScript script;
    if (answered) {
      script.frames = {FakeCartesia::chunk({0.25f, 0.5f}), FakeCartesia::done()};
    } else {
      script.after = 1000;  // never: the peer stays silent
    }
    fake.script(script);
    CartesiaConfig config = config_for(fake);
    config.client.idle = std::chrono::milliseconds(200);
    CartesiaSpeaker speaker(config);
    const auto start = std::chrono::steady_clock::now();
    auto chunk = run_task(read_after_a_slow_writer(speaker, std::chrono::milliseconds(700)));
    if (answered) {
      ASSERT_TRUE(chunk) << chunk.error().text();
      ASSERT_TRUE(*chunk);
      EXPECT_EQ((*chunk)->samples.size(), 2u);
    } else {
      ASSERT_FALSE(chunk);
      EXPECT_NE(chunk.error().text().find("no frame from the peer in time"), std::string::npos)
          << chunk.error().text();
      // The expected end is near 700 + 200 = 900 ms. The bound also lies below 700 ms plus the
      // five seconds of config_for, so passing shows that the shorter limit was in force.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    }
  }
}

// What one run of speak_all saw. When speak_error is set the two lists stay empty. Otherwise
// pushes holds the results in call order: one for each piece, two for finish unless the run was
// cancelled, and the late push last. Four pieces thus give 4 + 2 + 1 = 7 entries.
struct Utterance {
  std::optional<ProviderError> speak_error;
  std::vector<ProviderResult<void>> pushes;
  std::vector<ProviderResult<std::optional<AudioChunk>>> audio;
};

// Speaks the pieces, finishes, then reads audio until the end (or an error and one more
// read, to show what follows it).
Task<Utterance> speak_all(Speaker& speaker, std::vector<std::string> pieces, bool cancel = false) {
  Utterance u;
  auto stream = co_await speaker.speak("voice-1");
  if (!stream) {
    u.speak_error = stream.error();
    co_return u;
  }
  for (const auto& p : pieces)
    u.pushes.push_back(co_await stream->session->push_text(p));
  if (cancel) {
    co_await stream->session->cancel();
  } else {
    u.pushes.push_back(co_await stream->session->finish());
    // The repeat shows that finishing twice succeeds; the request count in the streaming test
    // shows that it sends nothing more.
    u.pushes.push_back(co_await stream->session->finish());
  }
  // Kept as the last entry, so tests find the refusal with pushes.back().
  u.pushes.push_back(co_await stream->session->push_text("late"));
  bool errored = false;
  // The bound stops the loop if the audio keeps giving chunks and never reports an end.
  for (int i = 0; i < 20; ++i) {
    auto chunk = co_await stream->audio->next_chunk();
    u.audio.push_back(chunk);
    if (chunk && !*chunk) break;
    // The first error allows one more read; a second error stops the loop, as does a normal end
    // after the first.
    if (!chunk) {
      if (errored) break;
      errored = true;
    }
  }
  co_return u;
}

// Parses what the first socket received, in order. A frame that is not JSON makes parse throw and
// so fails the test; with no socket the list is empty.
std::vector<nlohmann::json> sent_requests(const FakeCartesia& fake) {
  std::vector<nlohmann::json> out;
  auto logs = fake.sockets();
  if (logs.empty()) return out;
  for (const auto& f : logs[0].received)
    out.push_back(nlohmann::json::parse(f.data));
  return out;
}

TEST(CartesiaConfig, KeyAndFlushRules) {
  EXPECT_EQ(cartesia_config_new("   ").error(), ProviderError::missing_key("cartesia"));
  // White space around the key does not make it blank, and the configuration keeps it unchanged.
  auto c = cartesia_config_new(" ck \n");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->key, " ck \n");
  EXPECT_EQ(c->model, "sonic-3.6");
  EXPECT_EQ(c->version, "2026-08-14");
  EXPECT_EQ(c->sample_rate, 24000u);
  for (const char* on : {"true", "1"})
    EXPECT_TRUE(cartesia_flush_from(on)) << on;
  for (const char* off : {"TRUE", " 1", "yes", ""})
    EXPECT_FALSE(cartesia_flush_from(off)) << off;
  EXPECT_FALSE(cartesia_flush_from(nullptr));
}

// Follows one utterance from tags to wire and back. The piece that is only a tag sends nothing, so
// three pieces with text, one flush and one final make five requests.
TEST(CartesiaSpeaker, StreamsAnUtteranceWithFlushAndTags) {
  FakeCartesia fake;
  fake.script(CartesiaScript{
      0,
      {FakeCartesia::chunk({0.5f, -0.25f}), WsFrame{true, R"({"type":"timestamps"})"},
       WsFrame{false, R"({"type":"chunk","data":"AAAAPwAAgL8AAA=="})"}, FakeCartesia::done()},
      false,
      std::nullopt});
  CartesiaSpeaker speaker(config_for(fake, true));
  Utterance u = run_task(speak_all(speaker, {"[whispers]", "[whispers] hello", "there", "again"}));
  ASSERT_FALSE(u.speak_error);
  // Stops one short of the end, because the last entry is the late push and must fail.
  for (std::size_t i = 0; i + 1 < u.pushes.size(); ++i)
    EXPECT_TRUE(u.pushes[i]) << i;
  EXPECT_EQ(u.pushes.back(),
            std::unexpected(ProviderError::protocol("utterance already finished")));
  using Out = ProviderResult<std::optional<AudioChunk>>;
  // Four frames give three chunks and the end: the timestamps frame leaves no entry, the binary
  // frame reads like a text one, and the done frame becomes an empty chunk marked as final.
  std::vector<Out> expected = {Out(AudioChunk{{0.5f, -0.25f}, 24000, false}),
                               Out(AudioChunk{{0.5f, -1.0f}, 24000, false}),
                               Out(AudioChunk{{}, 24000, true}), Out(std::nullopt)};
  EXPECT_EQ(u.audio, expected);

  ASSERT_TRUE(fake.wait_sockets(1));
  auto sent = sent_requests(fake);
  ASSERT_EQ(sent.size(), 5u);  // hello, flush, there, again, final
  std::vector<std::string> transcripts;
  for (const auto& r : sent)
    transcripts.push_back(r["transcript"]);
  EXPECT_EQ(transcripts, (std::vector<std::string>{"hello ", "", "there ", "again ", ""}));
  EXPECT_EQ(sent[1]["flush"], true);
  // Ordinary requests leave the key out instead of sending false.
  for (std::size_t i : {0u, 2u, 3u, 4u})
    EXPECT_FALSE(sent[i].contains("flush")) << i;
  EXPECT_EQ(sent[4]["continue"], false);
  const std::string context = sent[0]["context_id"];
  EXPECT_EQ(context.rfind("ks-", 0), 0u);
  for (const auto& r : sent)
    EXPECT_EQ(r["context_id"], context);

  // The whispers delivery stays for the later pieces; the flush and final are plain.
  auto frames = fake.sockets()[0].received;
  // Compared as raw text, which also pins the key order and the number format. The long decimals
  // are the floats 0.88 and 0.6 widened to double.
  EXPECT_EQ(
      frames[0].data,
      R"({"context_id":")" + context +
          R"(","continue":true,"generation_config":{"emotion":"calm","speed":0.8799999952316284,)"
          R"("volume":0.6000000238418579},"language":"en","model_id":"sonic-3.6",)"
          R"("output_format":{"container":"raw","encoding":"pcm_f32le","sample_rate":24000},)"
          R"("transcript":"hello ","voice":{"id":"voice-1","mode":"id"}})");
  EXPECT_EQ(sent[2]["generation_config"]["emotion"], "calm");
  EXPECT_EQ(sent[1]["generation_config"],
            (nlohmann::json{{"emotion", "neutral"}, {"speed", 1.0}, {"volume", 1.0}}));
  // Parsed JSON treats 1 and 1.0 as equal, so the check above cannot tell them apart; the raw text
  // can.
  EXPECT_EQ(frames[4].data.find(R"("speed":1.0,"volume":1.0)") != std::string::npos, true);

  auto hs = fake.sockets()[0].handshake;
  EXPECT_EQ(hs.header("x-api-key"), "ck-test");
  EXPECT_EQ(hs.header("cartesia-version"), "2026-08-14");
}

// Pushes one piece, reads twice, cancels twice and pushes again. The refusal of the late push is
// appended to the reads, so a full run returns three entries, and a failed speak returns none.
Task<std::vector<ProviderResult<std::optional<AudioChunk>>>> read_then_cancel(Speaker& speaker) {
  std::vector<ProviderResult<std::optional<AudioChunk>>> audio;
  auto stream = co_await speaker.speak("voice-1");
  if (!stream) co_return audio;
  co_await stream->session->push_text("one");
  audio.push_back(co_await stream->audio->next_chunk());
  audio.push_back(co_await stream->audio->next_chunk());
  co_await stream->session->cancel();
  // A second cancel must be harmless, as a caller may cancel again while cleaning up.
  co_await stream->session->cancel();
  auto late = co_await stream->session->push_text("two");
  if (!late) audio.push_back(std::unexpected(late.error()));
  co_return audio;
}

// The scripted chunk is itself marked final and no done frame follows, so the second read must
// report the end from that mark alone.
TEST(CartesiaSpeaker, FinalChunkEndsTheAudioAndCancelCloses) {
  FakeCartesia fake;
  fake.script(CartesiaScript{1, {FakeCartesia::chunk({1.0f}, true)}, false, std::nullopt});
  CartesiaSpeaker speaker(config_for(fake, false));
  auto audio = run_task(read_then_cancel(speaker));
  using Out = ProviderResult<std::optional<AudioChunk>>;
  ASSERT_EQ(audio.size(), 3u);
  EXPECT_EQ(audio[0], Out(AudioChunk{{1.0f}, 24000, true}));
  EXPECT_EQ(audio[1], Out(std::nullopt));
  EXPECT_EQ(audio[2], Out(std::unexpected(ProviderError::protocol("utterance already finished"))));
  ASSERT_TRUE(fake.wait_sockets(1));
  auto log = fake.sockets()[0];
  EXPECT_EQ(log.received.size(), 1u);  // no flush request, no final request
  EXPECT_TRUE(log.client_closed);
  // The client's close carries no status code.
  EXPECT_FALSE(log.close_had_code);
}

// Each script opens with a frame that must surface as a protocol error on the first read, not as a
// failure of speak.
TEST(CartesiaSpeaker, ServerErrorsAndBadFrames) {
  struct Case {
    const char* name;
    std::vector<WsFrame> frames;
    // Only the beginning of the error text, so the "not json" case does not depend on the parser's
    // own wording.
    std::string error;
  };
  const std::vector<Case> cases = {
      {"error without text", {FakeCartesia::error(std::nullopt)}, "protocol error: cartesia error"},
      {"error with text",
       {FakeCartesia::error("voice not found")},
       "protocol error: voice not found"},
      {"not json", {WsFrame{true, "nope"}}, "protocol error: "},
      {"bad base64",
       {WsFrame{true, R"({"type":"chunk","data":"AAB="})"}},
       "protocol error: invalid base64"},
      {"missing type", {WsFrame{true, R"({"data":""})"}}, "protocol error: missing field `type`"},
  };
  for (const auto& c : cases) {
    FakeCartesia fake;
    fake.script(CartesiaScript{0, c.frames, true, std::nullopt});
    CartesiaSpeaker speaker(config_for(fake));
    Utterance u = run_task(speak_all(speaker, {"hi"}));
    ASSERT_FALSE(u.speak_error) << c.name;
    // speak_all reads once more after an error, so at least two entries are due.
    ASSERT_GE(u.audio.size(), 2u) << c.name;
    ASSERT_FALSE(u.audio[0].has_value()) << c.name << " " << u.audio.size();
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(u.audio[0].error().text().rfind(c.error, 0), 0u)
        << c.name << ": " << u.audio[0].error().text();
  }
}

// The first speaker is turned away by the server with a 401; the others must fail on their own
// settings before anything is sent.
TEST(CartesiaSpeaker, RefusedConnectionAndBadHeaders) {
  FakeCartesia fake;
  fake.script(CartesiaScript{0, {}, false, FakeReply::text(401, "bad key")});
  CartesiaSpeaker refused(config_for(fake));
  Utterance u = run_task(speak_all(refused, {}));
  ASSERT_TRUE(u.speak_error);
  EXPECT_EQ(u.speak_error->kind, ProviderError::Kind::WebSocket);

  CartesiaConfig bad_key = config_for(fake);
  bad_key.key = "ck\n";
  CartesiaSpeaker k(bad_key);
  EXPECT_EQ(run_task(speak_all(k, {})).speak_error, ProviderError::protocol("bad api key header"));
  CartesiaConfig bad_version = config_for(fake);
  // The byte 0x7f is a control character, which a header value may not hold.
  bad_version.version = "2026\x7f";
  CartesiaSpeaker v(bad_version);
  EXPECT_EQ(run_task(speak_all(v, {})).speak_error, ProviderError::protocol("bad version header"));
  CartesiaConfig bad_url = config_for(fake);
  // An unencrypted address on an outside host is refused with the same kind as a failed
  // connection.
  bad_url.ws_url = "ws://api.example.com/tts/websocket";
  CartesiaSpeaker url(bad_url);
  EXPECT_EQ(run_task(speak_all(url, {})).speak_error->kind, ProviderError::Kind::WebSocket);
  EXPECT_EQ(fake.requests().size(), 1u);  // only the refused one reached the server
}

// Covers a good render and a refused one on the same speaker; the scripted replies are used in
// order.
TEST(CartesiaSpeaker, Renders) {
  FakeCartesia fake;
  // The explicit length of 12 is needed because the literal holds zero bytes; without it the
  // string would end after "RIFF".
  const std::string wav("RIFF\0\0\0\0WAVE", 12);
  fake.render_replies({FakeReply::text(200, wav, "audio/wav"), FakeReply::text(401, "no key")});
  CartesiaSpeaker speaker(config_for(fake));
  auto bytes = run_task(speaker.render("voice-1", "[shouting] Stop."));
  ASSERT_TRUE(bytes);
  EXPECT_EQ(std::string(bytes->begin(), bytes->end()), wav);
  auto refused = run_task(speaker.render("voice-1", "[neutral] Fine."));
  EXPECT_EQ(refused.error(), ProviderError::status_error(401, "no key"));
  auto seen = fake.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("x-api-key"), "ck-test");
  // Unlike a streaming request, this body has no context id or continue key, asks for a WAV
  // container, and adds no space after the transcript.
  EXPECT_EQ(seen[0].body,
            R"({"generation_config":{"emotion":"angry","speed":1.100000023841858,"volume":1.5},)"
            R"("language":"en","model_id":"sonic-3.6","output_format":{"container":"wav",)"
            R"("encoding":"pcm_s16le","sample_rate":24000},"transcript":"Stop.",)"
            R"("voice":{"id":"voice-1","mode":"id"}})");
  auto fine = nlohmann::json::parse(seen[1].body);
  EXPECT_EQ(fine["transcript"], "Fine.");
  EXPECT_EQ(fine["generation_config"],
            (nlohmann::json{{"emotion", "neutral"}, {"speed", 1.0}, {"volume", 1.0}}));
}

TEST(CartesiaSpeaker, ARenderIsBoundedOnlyByItsOwnLimit) {
  FakeCartesia fake;
  // A reply that takes about a second to arrive, in small pieces.
  FakeReply slow = FakeReply::text(200, "", "audio/wav");
  // Ten pieces of 4 bytes, 100 ms apart, make 40 bytes over about one second, well past the 300 ms
  // limits below.
  slow.chunks.assign(10, std::string("RIFF"));
  slow.chunk_delay = std::chrono::milliseconds(100);
  fake.render_replies({slow});
  CartesiaConfig config = config_for(fake);
  // The client's whole-request limit is the streaming socket's; a render ignores it.
  config.client.timeout = std::chrono::milliseconds(300);
  // The temporary speaker lives until the end of the full expression, so it outlasts the coroutine
  // that run_task completes.
  auto whole = run_task(CartesiaSpeaker(config).render("voice-1", "Slow."));
  ASSERT_TRUE(whole) << whole.error().text();
  EXPECT_EQ(whole->size(), 40u);

  // The same 300 ms now sits on the render itself and must cut the reply short.
  config.render_timeout = std::chrono::milliseconds(300);
  const auto start = std::chrono::steady_clock::now();
  auto cut = run_task(CartesiaSpeaker(config).render("voice-1", "Slow."));
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind, ProviderError::Kind::Http) << cut.error().text();
  // The full reply needs about 1000 ms, so ending before 900 ms shows that the read was cut and
  // not merely reported late.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(900));
}

}  // namespace
}  // namespace kestrelon
