/*
 * Runs the three transcribers against a FakeStt server and checks both directions: the request
 * that arrives and the result that comes back. The services table holds what each service should
 * receive, so one test body covers all three. The remaining tests look at replies and failures,
 * each with just one of the transcribers, since all of them share the same sending step. Tasks are
 * lazy, and run_task drives each one to its result.
 */
#include "providers/cloud_transcribers.hpp"

#include <functional>
#include <memory>

#include <gtest/gtest.h>

#include "core/wav.hpp"
#include "testing/fake_stt.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::FakeReply;
using testing::FakeStt;
using testing::run_task;

// The idle limit stays at 5 s whatever the timeout, so a test with a shorter timeout knows which
// of the two limits ended the call.
SttEndpoint local(const FakeStt& fake, std::chrono::milliseconds timeout = 5s) {
  return SttEndpoint{fake.base_url(), {.timeout = timeout, .idle = 5s, .extra_ca_pem = {}}};
}

// What one service is expected to receive, with a factory for its transcriber. The fields are in
// sending order, because the test compares them by position.
struct Service {
  std::string name;
  std::function<std::unique_ptr<Transcriber>(SttEndpoint)> make;
  std::string_view path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> fields;
};

// The expected values are written out instead of taken from the constants in the header, so a
// changed path, model or prompt has to be changed here too. The short keys differ per service,
// which shows that each one reaches its own header.
std::vector<Service> services() {
  return {
      {"cartesia",
       [](SttEndpoint e) {
         return std::make_unique<CartesiaTranscriber>("ck", "2026-08-14", "en", std::move(e));
       },
       FakeStt::kCartesiaPath,
       {{"cartesia-version", "2026-08-14"}, {"authorization", "Bearer ck"}},
       {{"model", "ink-whisper"}, {"language", "en"}}},
      {"openai",
       [](SttEndpoint e) {
         return std::make_unique<OpenAiTranscriber>("ok", "gpt-4o-mini-transcribe", std::move(e));
       },
       FakeStt::kOpenAiPath,
       {{"authorization", "Bearer ok"}},
       {{"model", "gpt-4o-mini-transcribe"},
        {"language", "en"},
        {"response_format", "json"},
        {"prompt", "Short excited gamer callouts, e.g. got him, oh nice, he's low, let's go."}}},
      {"elevenlabs",
       [](SttEndpoint e) {
         return std::make_unique<ElevenLabsTranscriber>("ek", "scribe_v2", std::move(e));
       },
       FakeStt::kElevenLabsPath,
       {{"xi-api-key", "ek"}},
       {{"model_id", "scribe_v2"}, {"language_code", "en"}, {"timestamps_granularity", "none"}}},
  };
}

TEST(CloudTranscribers, SendTheUtteranceAsAFormWithEachServicesFields) {
  const std::vector<float> samples{0.0f, 0.5f, -1.0f};
  // Made by the same encoder as the upload, so the comparison below shows that the bytes arrive
  // unchanged, not that the WAV format is right.
  const auto wav = write_wav(samples, 16000, 1);
  for (const auto& service : services()) {
    SCOPED_TRACE(service.name);
    FakeStt fake;
    // The spaces around the words check that the transcript is trimmed on its way back.
    fake.reply_with(FakeReply::text(200, R"({"text":"  got him  "})"));
    auto t = service.make(local(fake));
    EXPECT_EQ(t->name(), service.name);
    auto text = run_task(t->transcribe(samples));
    ASSERT_TRUE(text) << text.error().text();
    EXPECT_EQ(*text, "got him");

    auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 1u);
    const auto& r = requests[0];
    EXPECT_EQ(r.request.method, "POST");
    EXPECT_EQ(r.request.path(), service.path);
    for (const auto& [name, value] : service.headers) {
      EXPECT_EQ(r.request.header(name), value) << name;
    }
    ASSERT_TRUE(r.form) << r.request.body;
    // One more than the fields, for the audio file, which comes first; field i is therefore part i
    // + 1.
    ASSERT_EQ(r.form->size(), 1 + service.fields.size());
    const auto& file = (*r.form)[0];
    EXPECT_EQ(file.name, "file");
    EXPECT_EQ(file.filename, "utterance.wav");
    EXPECT_EQ(file.content_type, "audio/wav");
    EXPECT_EQ(file.data, std::string(wav.begin(), wav.end()));
    for (std::size_t i = 0; i < service.fields.size(); ++i) {
      const auto& part = (*r.form)[i + 1];
      EXPECT_EQ(part.name, service.fields[i].first);
      EXPECT_EQ(part.data, service.fields[i].second);
      // Only the audio may have a file name; servers take a part with one for an upload and not
      // for a text value.
      EXPECT_FALSE(part.filename);
    }
  }
}

// Pins the length in bytes, so that a cut or edited prompt is noticed.
TEST(CloudTranscribers, OpenAiPromptIsSentWhole) {
  EXPECT_EQ(kOpenAiSttPrompt.size(), 72u);
}

TEST(CloudTranscribers, RepliesAreReadIntoTextOrErrors) {
  struct Case {
    FakeReply reply;
    ProviderResult<std::string> want;
  };
  // Any 2xx status counts as success, as the 201 shows. Valid JSON of another shape gives the
  // empty text, while a refusal keeps its status and body, even an empty body.
  const std::vector<Case> cases{
      {FakeReply::text(200, R"({"text":"hello"})"), "hello"},
      {FakeReply::text(201, R"({"text":"\t hi there \n","words":[]})"), "hi there"},
      {FakeReply::text(200, "{}"), ""},
      {FakeReply::text(200, "[1,2]"), ""},
      {FakeReply::text(200, R"({"text":5})"), ""},
      {FakeReply::text(401, R"({"detail":"bad key"})"),
       std::unexpected(ProviderError::status_error(401, R"({"detail":"bad key"})"))},
      {FakeReply::text(503, ""), std::unexpected(ProviderError::status_error(503, ""))},
  };
  FakeStt fake;
  OpenAiTranscriber t("k", "m", local(fake));
  for (const auto& c : cases) {
    fake.reply_with(c.reply);
    // The temporary vector lives until the end of this statement, and run_task finishes within it,
    // so the borrowed samples stay valid.
    auto got = run_task(t.transcribe(std::vector<float>{0.1f}));
    EXPECT_EQ(got, c.want) << c.reply.chunks[0];
  }
}

TEST(CloudTranscribers, TransportFailuresAreHttp) {
  FakeStt fake;
  ElevenLabsTranscriber t("k", "m", local(fake));
  fake.reply_with(FakeReply::text(200, "not json"));
  // No samples at all is still a request: a WAV file without audio is sent and the reply is read
  // as usual.
  auto not_json = run_task(t.transcribe({}));
  ASSERT_FALSE(not_json);
  EXPECT_EQ(not_json.error().kind, ProviderError::Kind::Http);

  // A key that cannot be a header value is refused before anything is sent, and the
  // error does not show it.
  ElevenLabsTranscriber bad("sec\nret", "m", local(fake));
  auto refused = run_task(bad.transcribe({}));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderError::Kind::Http);
  EXPECT_EQ(refused.error().text().find("sec"), std::string::npos);
}

TEST(CloudTranscribers, ASilentServiceIsCutOffByTheRequestLimit) {
  FakeStt fake;
  // The reply starts with status 200 and half a JSON string, then stalls, so the limit has to
  // cover the reading of the body and not only the wait for the headers.
  FakeReply hang = FakeReply::text(200, R"({"te)");
  hang.hang = true;
  fake.reply_with(hang);
  CartesiaTranscriber t("k", "v", "en", local(fake, 300ms));
  const auto start = std::chrono::steady_clock::now();
  auto got = run_task(t.transcribe({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ProviderError::Kind::Http);
  // The bound of 3 s lies between the request limit of 300 ms and the idle limit of 5 s, so
  // passing shows that the request limit ended the call.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(SttEndpoint{}.client.timeout, std::optional(std::chrono::milliseconds(60s)));
}

TEST(CloudTranscribers, NoServiceIsHttp) {
  std::string url;
  {
    // The server lives only in this block; afterwards the URL is well formed but nothing listens
    // there.
    FakeStt gone;
    url = gone.base_url();
  }
  CartesiaTranscriber t("k", "v", "en",
                        SttEndpoint{url, {.timeout = 2s, .idle = 2s, .extra_ca_pem = {}}});
  auto got = run_task(t.transcribe({}));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, ProviderError::Kind::Http);
}

}  // namespace
}  // namespace kestrelon
