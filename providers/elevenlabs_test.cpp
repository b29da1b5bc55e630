/*
 * Runs the speaker against a local fake service and checks both directions: what the service
 * received, and which chunks and errors the caller got. The scripted streaming cases set up the
 * peer with answer_with, drive one utterance through speak_all and compare the returned Utterance;
 * where the sent messages matter, received_texts fetches them from the fake's log. Other cases
 * cover cancelling, rendering, URL building and the settings JSON, the last two without a
 * connection.
 */
#include "providers/elevenlabs.hpp"

#include <gtest/gtest.h>

#include "core/json.hpp"
#include "testing/fake_elevenlabs.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::FakeElevenLabs;
using testing::FakeReply;
using testing::run_task;
using testing::WsPeer;

// Both transports must be given the fake's certificate, since each has its own trust settings. The
// short limits make a stuck exchange fail within seconds, and the silent-peer case lowers idle
// further.
ElevenLabsSpeaker speaker_for(const FakeElevenLabs& fake, std::string model,
                              std::chrono::milliseconds idle = 5s) {
  ElevenLabsConfig config{.key = "el-key", .model = std::move(model), .base_url = fake.base_url()};
  ElevenLabsTransport transport;
  transport.ws.client.extra_ca_pem = FakeElevenLabs::ca_pem();
  transport.ws.client.idle = idle;
  transport.http.extra_ca_pem = FakeElevenLabs::ca_pem();
  transport.http.timeout = 5s;
  return ElevenLabsSpeaker(std::move(config), transport);
}

// Reads every message until the client's end message, then plays the script.
auto answer_with(std::vector<std::string> frames, bool close = true) {
  return [frames = std::move(frames), close](WsPeer& peer) {
    // The frames are held back until the whole utterance has arrived, so a close by the peer
    // cannot cut off pushes still under way. The loop also ends when receive yields nothing.
    while (auto f = peer.receive()) {
      // This is a comparison of text, not of parsed JSON, so it relies on end_message writing
      // exactly this compact form.
      if (f->data == R"({"text":""})") break;
    }
    for (const auto& frame : frames)
      peer.send_text(frame);
    if (close) peer.close();
  };
}

// The results of one run in call order: pushes holds the pieces, then one or two finishes, then
// the late push. When speak itself fails, speak_error is set and both lists stay empty.
struct Utterance {
  std::vector<ProviderResult<void>> pushes;
  std::vector<ProviderResult<std::optional<AudioChunk>>> chunks;
  std::string speak_error;
};

Task<Utterance> speak_all(ElevenLabsSpeaker& speaker, std::vector<std::string> pieces,
                          bool finish_twice = false) {
  Utterance u;
  auto stream = co_await speaker.speak("voice-1");
  if (!stream) {
    u.speak_error = stream.error().text();
    co_return u;
  }
  for (const auto& p : pieces)
    u.pushes.push_back(co_await stream->session->push_text(p));
  u.pushes.push_back(co_await stream->session->finish());
  if (finish_twice) u.pushes.push_back(co_await stream->session->finish());
  // This push comes after finish on purpose; its result is the last entry of pushes.
  u.pushes.push_back(co_await stream->session->push_text("late"));
  // Ten reads are the upper bound, so that a stream which does not end cannot keep the test
  // running.
  for (int i = 0; i < 10; ++i) {
    auto c = co_await stream->audio->next_chunk();
    // A successful read without a chunk is the end, and a WebSocket error means nothing more can
    // come. A protocol error does not stop the loop, because the audio side may stay open after a
    // bad frame.
    const bool last = (c && !*c) || (!c && c.error().kind == ProviderError::Kind::WebSocket);
    u.chunks.push_back(std::move(c));
    if (last) break;
  }
  co_return u;
}

using ChunkResult = ProviderResult<std::optional<AudioChunk>>;
// The rate of 24000 is the default of ElevenLabsConfig, which speaker_for leaves unchanged.
ChunkResult chunk(std::vector<float> samples, bool is_final) {
  return std::optional(AudioChunk{std::move(samples), 24000, is_final});
}
const ChunkResult kEnd = std::optional<AudioChunk>();

std::vector<std::string> received_texts(FakeElevenLabs& fake) {
  // The fake server runs beside the client, so its log is waited for. EXPECT_TRUE does not leave
  // the function on failure; the at(0) below is what stops a run without a log.
  EXPECT_TRUE(fake.server().wait_ws_logs(1));
  const auto logs = fake.server().ws_logs();
  std::vector<std::string> out;
  for (const auto& f : logs.at(0).received)
    out.push_back(f.data);
  return out;
}

TEST(ElevenLabsSpeaker, StreamsPiecesAndReadsAudioUntilFinal) {
  FakeElevenLabs fake;
  fake.on_utterance(answer_with({
      R"({"message":"ok"})",
      FakeElevenLabs::audio_message({0, 16384}),
      R"({"audio":"","isFinal":null})",
      R"({"audio":"AIAB","isFinal":false,"alignment":{}})",
      R"({"isFinal":true})",
  }));
  auto speaker = speaker_for(fake, "eleven_flash_v2_5");
  // The bare tag and the blank piece prepare to nothing: their pushes succeed but send no message.
  // Four pieces therefore leave two texts between the opening and the end message.
  auto u = run_task(speak_all(speaker, {"  [whispers] come closer  ", "[whispers]", "   ", "now"},
                              /*finish_twice=*/true));
  ASSERT_EQ(u.speak_error, "");
  ASSERT_EQ(u.pushes.size(), 7u);
  // The first six results are the four pieces and both finishes. A second finish succeeds without
  // sending a second end message, as the count of four sent messages below confirms.
  for (std::size_t i = 0; i < 6; ++i)
    EXPECT_TRUE(u.pushes[i]) << i;
  ASSERT_FALSE(u.pushes[6]);
  EXPECT_EQ(u.pushes[6].error().text(), "protocol error: utterance already finished");

  // Five frames give three chunks, since the "ok" message and the empty audio are skipped; the
  // fourth entry is the end.
  ASSERT_EQ(u.chunks.size(), 4u);
  // 16384 / 32768 is 0.5.
  EXPECT_EQ(u.chunks[0], chunk({0.0f, 0.5f}, false));
  // 0x00 0x80 is the lowest sample; the odd last byte is dropped.
  EXPECT_EQ(u.chunks[1], chunk({-1.0f}, false));
  EXPECT_EQ(u.chunks[2], chunk({}, true));
  EXPECT_EQ(u.chunks[3], kEnd);

  auto sent = received_texts(fake);
  ASSERT_EQ(sent.size(), 4u);
  // The settings are floats widened to double before writing, so 0.8f appears as
  // 0.800000011920929, while 0.5 is exact in both.
  EXPECT_EQ(sent[0],
            R"({"text":" ","voice_settings":{"similarity_boost":0.800000011920929,"stability":0.5,)"
            R"("style":0.20000000298023224,"use_speaker_boost":true},"xi_api_key":"el-key"})");
  EXPECT_EQ(sent[1], R"({"text":"come closer "})");
  EXPECT_EQ(sent[2], R"({"text":"now "})");
  EXPECT_EQ(sent[3], R"({"text":""})");
  auto handshake = fake.server().ws_logs()[0].handshake;
  EXPECT_EQ(handshake.target,
            "/v1/text-to-speech/voice-1/stream-input?model_id=eleven_flash_v2_5"
            "&output_format=pcm_24000&auto_mode=true");
  EXPECT_FALSE(handshake.header("xi-api-key"));
  // After a normal end no close from the client is logged, in contrast to the cancel case below.
  EXPECT_FALSE(fake.server().ws_logs()[0].client_closed);
}

TEST(ElevenLabsSpeaker, V3ModelsKeepTagsInTheText) {
  // The match is a prefix match and minds case: "eleven_v3_beta" belongs to the family,
  // "ELEVEN_V3" does not.
  for (auto [model, keeps] : std::vector<std::pair<std::string, bool>>{{"eleven_v3", true},
                                                                       {"eleven_v3_beta", true},
                                                                       {"eleven_v2", false},
                                                                       {"ELEVEN_V3", false}}) {
    EXPECT_EQ(elevenlabs::keeps_tags(model), keeps) << model;
  }
  FakeElevenLabs fake;
  fake.on_utterance(answer_with({R"({"isFinal":true})"}));
  auto speaker = speaker_for(fake, "eleven_v3");
  auto u = run_task(speak_all(speaker, {"  [whispers] come closer  ", "[whispers]"}));
  auto sent = received_texts(fake);
  // Here the bare tag counts as text and is sent, so two pieces make four messages with the
  // opening and the end.
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1], R"({"text":"[whispers] come closer "})");
  EXPECT_EQ(sent[2], R"({"text":"[whispers] "})");
}

TEST(ElevenLabsSpeaker, ServiceErrorsEndTheAudioSide) {
  // An empty error means that only the kind is checked, not the text; ends tells whether the frame
  // closes the audio side.
  struct Case {
    std::string frame;
    std::string error;
    bool ends;
  };
  // The first frame pairs an error with decodable audio, which shows that the error wins. The
  // second needs the search for "error" to ignore case. The others fail in parsing or decoding,
  // one of them for a repeated key.
  const std::vector<Case> cases{
      {R"({"error":"quota exceeded","audio":"AAAA"})", "protocol error: quota exceeded", true},
      {R"({"message":"Unusual activity: ERROR 42"})", "protocol error: Unusual activity: ERROR 42",
       true},
      {R"({"audio":"A"})", "", false},
      {R"({"audio":5})", "", false},
      {R"({"isFinal":true,"isFinal":true})", "", false},
      {"not json", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    FakeElevenLabs fake;
    // The final frame after the bad one tells the two outcomes apart: it is read as a chunk if the
    // audio side stayed open, and does not surface if it ended.
    fake.on_utterance(answer_with({c.frame, R"({"isFinal":true})"}));
    auto speaker = speaker_for(fake, "eleven_flash_v2_5");
    auto u = run_task(speak_all(speaker, {}));
    ASSERT_GE(u.chunks.size(), 2u);
    ASSERT_FALSE(u.chunks[0]);
    EXPECT_EQ(u.chunks[0].error().kind, ProviderError::Kind::Protocol);
    if (!c.error.empty()) {
      EXPECT_EQ(u.chunks[0].error().text(), c.error);
    }
    if (c.ends) {
      EXPECT_EQ(u.chunks[1], kEnd);
    } else {
      // The audio side stays open: the next frame is read.
      EXPECT_EQ(u.chunks[1], chunk({}, true));
    }
  }
}

TEST(ElevenLabsSpeaker, ConnectionEndsAndFailures) {
  {
    FakeElevenLabs fake;  // a close frame without a final message ends the utterance
    fake.on_utterance(answer_with({FakeElevenLabs::audio_message({1})}));
    auto speaker = speaker_for(fake, "m");
    auto u = run_task(speak_all(speaker, {"hi"}));
    ASSERT_EQ(u.chunks.size(), 2u);
    EXPECT_TRUE(u.chunks[0] && *u.chunks[0]);
    EXPECT_EQ(u.chunks[1], kEnd);
  }
  {
    FakeElevenLabs fake;
    fake.refuse_upgrade(FakeReply::text(401, R"({"detail":"invalid key"})"));
    auto speaker = speaker_for(fake, "m");
    auto u = run_task(speak_all(speaker, {"hi"}));
    // A refused upgrade shows up in speak itself, before there is a session to push to.
    EXPECT_TRUE(u.speak_error.starts_with("websocket error: ")) << u.speak_error;
  }
  {
    // A peer that never answers is given up on after the idle limit.
    FakeElevenLabs fake;
    fake.on_utterance([](WsPeer& peer) {
      while (peer.receive()) {
      }
    });
    auto speaker = speaker_for(fake, "m", 300ms);
    const auto start = std::chrono::steady_clock::now();
    auto u = run_task(speak_all(speaker, {"hi"}));
    // The timeout is the first thing read and, being a WebSocket error, also the last, so there is
    // one entry.
    ASSERT_EQ(u.chunks.size(), 1u);
    ASSERT_FALSE(u.chunks[0]);
    EXPECT_EQ(u.chunks[0].error().kind, ProviderError::Kind::WebSocket);
    // The bound lies below the 5 s that speaker_for sets by default, so passing shows that the 300
    // ms limit was in force.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
    // The real default is compared as a value, which spares the test a wait of 20 s.
    EXPECT_EQ(ElevenLabsTransport{}.ws.client.idle, std::chrono::milliseconds(20s));
  }
}

Task<void> cancel_after_finish(ElevenLabsSpeaker& speaker) {
  auto stream = co_await speaker.speak("voice-1");
  EXPECT_TRUE(stream);
  // The ASSERT macros leave with a plain return, which a coroutine may not contain, hence EXPECT
  // and a separate co_return.
  if (!stream) co_return;
  EXPECT_TRUE(co_await stream->session->finish());
  co_await stream->session->cancel();
  auto late = co_await stream->session->push_text("x");
  EXPECT_FALSE(late);
}

TEST(ElevenLabsSpeaker, CancelSendsACloseFrameWithoutCode) {
  FakeElevenLabs fake;
  // This peer reads until the connection ends and does not close by itself, so the logged close
  // must come from the client.
  fake.on_utterance([](WsPeer& peer) {
    while (peer.receive()) {
    }
  });
  auto speaker = speaker_for(fake, "m");
  run_task(cancel_after_finish(speaker));
  ASSERT_TRUE(fake.server().wait_ws_logs(1));
  auto log = fake.server().ws_logs()[0];
  EXPECT_TRUE(log.client_closed);
  EXPECT_FALSE(log.close_had_code);
  EXPECT_EQ(log.received.size(), 2u);  // the opening and the end message
}

TEST(ElevenLabsSpeaker, RenderAsksForV3AndWrapsThePcm) {
  FakeElevenLabs fake;
  fake.render_reply(FakeReply::text(200, std::string("\x01\x00\xff\x7f", 4), "audio/pcm"));
  auto speaker = speaker_for(fake, "eleven_flash_v2_5");
  auto wav = run_task(speaker.render("voice-1", "[excited] Let's go!"));
  ASSERT_TRUE(wav) << wav.error().text();
  // A header of 44 bytes plus the four PCM bytes, which begin at index 44 unchanged.
  ASSERT_EQ(wav->size(), 48u);
  EXPECT_EQ((*wav)[22], 1);  // mono
  // The rate field is little-endian, and 24000 (0x5DC0) fits its two low bytes, so the mask
  // changes nothing.
  EXPECT_EQ((*wav)[24] | ((*wav)[25] << 8), 24000 & 0xffff);
  EXPECT_EQ((*wav)[44], 1);
  EXPECT_EQ((*wav)[47], 0x7f);
  auto requests = fake.server().requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/v1/text-to-speech/voice-1?output_format=pcm_24000");
  EXPECT_EQ(requests[0].header("xi-api-key"), "el-key");
  EXPECT_EQ(requests[0].body,
            R"({"model_id":"eleven_v3","text":"[excited] Let's go!","voice_settings":)"
            R"({"similarity_boost":0.800000011920929,"stability":0.5,)"
            R"("style":0.20000000298023224,"use_speaker_boost":true}})");

  fake.render_reply(FakeReply::text(401, "bad key", "text/plain"));
  auto refused = run_task(speaker.render("voice-1", "x"));
  // The refusal keeps both the status and the body text.
  EXPECT_EQ(refused, std::unexpected(ProviderError::status_error(401, "bad key")));

  // A 200 whose body is a document, or nothing, is no audio: it is not wrapped as such.
  fake.render_reply(FakeReply::text(200, R"({"detail":"quota"})", "application/json"));
  EXPECT_EQ(run_task(speaker.render("voice-1", "x")).error().text(),
            "protocol error: elevenlabs sent something that is not audio (18 bytes, "
            R"(application/json): {"detail":"quota"})");
  fake.render_reply(FakeReply::text(200, "", "audio/pcm"));
  EXPECT_EQ(run_task(speaker.render("voice-1", "x")).error().text(),
            "protocol error: elevenlabs sent something that is not audio (0 bytes, audio/pcm)");

  FakeReply hang = FakeReply::text(200, "\x01");
  hang.hang = true;
  fake.render_reply(hang);
  ElevenLabsConfig config = speaker.config();
  ElevenLabsTransport transport;
  // Idle stays at 5 s, so it is the 300 ms limit on the whole request that has to end the hanging
  // reply.
  transport.http = {.timeout = 300ms, .idle = 5s, .extra_ca_pem = FakeElevenLabs::ca_pem()};
  // The temporary speaker lives until the end of this full expression, and so until run_task has
  // finished with it.
  auto slow = run_task(ElevenLabsSpeaker(config, transport).render("voice-1", "x"));
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().kind, ProviderError::Kind::Http);
  EXPECT_EQ(ElevenLabsTransport{}.http.timeout, std::optional(std::chrono::milliseconds(60s)));
}

TEST(ElevenLabsSpeaker, IdsStayOneSegment) {
  ElevenLabsSpeaker speaker({.key = "k", .model = "m&x=1", .base_url = "wss://h"});
  // Without the encoding, "/" would split the voice into two segments, "?" would start the query
  // early, and the "&" in the model would add a parameter.
  EXPECT_EQ(speaker.stream_url("a/b?c"),
            "wss://h/v1/text-to-speech/a%2Fb%3Fc/stream-input?model_id=m%26x%3D1"
            "&output_format=pcm_24000&auto_mode=true");
  // The dots are encoded too, because a bare ".." segment would be resolved as the parent path.
  // The scheme changes from wss to https.
  EXPECT_EQ(speaker.render_url(".."), "https://h/v1/text-to-speech/%2E%2E?output_format=pcm_24000");
  // A plain loopback base renders over plain http.
  ElevenLabsSpeaker plain({.key = "k", .model = "m", .base_url = "ws://127.0.0.1:9"});
  EXPECT_EQ(plain.render_url("v"),
            "http://127.0.0.1:9/v1/text-to-speech/v?output_format=pcm_24000");
}

TEST(ElevenLabsMessages, NonFiniteSettingsAreNull) {
  // The values follow the order of the struct, so the NaN is the stability, although the JSON
  // lists similarity_boost first.
  elevenlabs::VoiceSettings s{std::numeric_limits<float>::quiet_NaN(), 0.8f, 0.2f};
  // JSON has no NaN; the key stays, with null, and the text remains valid JSON.
  EXPECT_EQ(json::write(elevenlabs::voice_settings_json(s)),
            R"({"similarity_boost":0.800000011920929,"stability":null,)"
            R"("style":0.20000000298023224,"use_speaker_boost":true})");
}

}  // namespace
}  // namespace kestrelon
