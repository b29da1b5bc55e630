// The local speech model's commands through the dispatcher, with the download served by
// loopback servers of the test (plain http, and https with the test's own CA): the
// progress events, redirects, the published checksum and the load check, and every way
// a download can fail leaving no part file and no model file behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "commands/commands_test_support.hpp"
#include "commands/stt_model_commands.hpp"
#include "session/session.hpp"
#include "shell/provider_setup.hpp"
#include "shell/speech_model/model_download.hpp"
#include "testing/fake_server.hpp"
#include "testing/whisper_model.hpp"

namespace kestrelon::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::eventually;
using testing::FakeReply;
using testing::FakeServer;
using testing::FakeServerOptions;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::write_file;
namespace fs = std::filesystem;

// Built once and shared, so the served body, the expected checksum and the comparison with the
// saved file all use the same bytes.
const std::string& model_bytes() {
  static const std::string bytes = testing::whisper_model_bytes();
  return bytes;
}

// The body in `n` nearly equal pieces.
std::vector<std::string> pieces(const std::string& body, std::size_t n) {
  std::vector<std::string> out;
  // The added 1 rounds the piece size up so that no more than `n` pieces come out: 10 bytes in 4
  // pieces gives a size of 3 and pieces of 3, 3, 3 and 1. A very short body can give fewer, as 8
  // bytes in 4 give 3, 3 and 2. An empty body gives none.
  const std::size_t size = body.size() / n + 1;
  for (std::size_t at = 0; at < body.size(); at += size)
    out.push_back(body.substr(at, size));
  return out;
}

// The delay between pieces stretches the transfer, which is how the tests get interim progress
// events, a slow peer or time for a second command.
FakeReply model_reply(std::size_t n_pieces = 4, std::chrono::milliseconds delay = 0ms) {
  FakeReply reply;
  reply.headers = {{"Content-Type", "application/octet-stream"}};
  reply.chunks = pieces(model_bytes(), n_pieces);
  reply.chunk_delay = delay;
  return reply;
}

FakeReply redirect_to(std::string location) {
  FakeReply reply = FakeReply::text(302, "");
  reply.headers.emplace_back("Location", std::move(location));
  return reply;
}

// The members depend on their order: `model` is taken from the data folder of `world`, and `part`
// from `model`. Every test starts with the plain server's /model route as the download source.
struct SttModelCommands : ::testing::Test {
  CommandFixture world;
  FakeServer plain;
  FakeServer secure{FakeServerOptions{true, std::nullopt}};
  fs::path model = *world.folder.models_dir() / "ggml-base.en.bin";
  fs::path part = model_part_path(model);

  // The download goes to the given route of the plain server, checked against `sha1`.
  void source(std::string path = "/model", std::string sha1 = sha1_hex(model_bytes()),
              bool slow_is_stalled = false) {
    // Starts from default endpoints on each call, so a stall limit set for one case does not carry
    // over to the next.
    ProviderEndpoints endpoints;
    if (slow_is_stalled) {
      // 64 << 20 is 67108864 bytes, wanted within 300 ms. A reply paced by delays stays below
      // that, and the number comes back in the expected error text.
      endpoints.stt_model.low_speed_bytes = 64 << 20;
      endpoints.stt_model.low_speed_window = 300ms;
    }
    endpoints.stt_model.url = plain.base_url() + path;
    endpoints.stt_model.sha1 = std::move(sha1);
    // Short enough for a hanging reply to fail well inside the 5 seconds the failure test allows.
    endpoints.stt_model.idle = 1500ms;
    endpoints.stt_model.extra_ca_pem = testing::shared_tls_identity().ca_pem;
    // The download command reads its source from the providers when it runs, so replacing them
    // here is enough to point the next download elsewhere.
    world.state->providers =
        ProviderSetup::create(KeyStore(world.credentials), world.folder, endpoints);
  }
  void SetUp() override { source(); }

  // Gathers all progress events since the fixture was made, not just those of the latest download;
  // a test with several downloads has to remember where each one began.
  std::vector<json::Value> progress() const {
    std::vector<json::Value> out;
    for (const auto& [name, payload] : world.events())
      if (name == "stt_model_progress") out.push_back(payload);
    return out;
  }
  static std::string text_of(const json::Value& v) { return json::write(v); }
  // Empty when no transcriber is installed, so it can be compared with "local" without a null
  // check.
  std::string transcriber_name() {
    auto t = world.session().providers.transcriber.get();
    return t ? std::string(t->name()) : std::string();
  }
  // Provider rebuilds so far: each installs the writer with a status entry.
  std::size_t rebuilds() {
    // Looks at the latest 1000 activity entries only, which is ample for one test. The tests
    // compare differences between two counts, since setup may have added entries of its own.
    std::size_t n = 0;
    for (const ActivityEntry& e : recent_entries(world.session(), 1000))
      n += e.message.starts_with("Writer: ") ? 1 : 0;
    return n;
  }
};

TEST_F(SttModelCommands, DownloadsThroughHttpsRedirectsWithProgressThenReportsAndDeletes) {
  // Absolute, host-relative and path-relative addresses, all on https.
  plain.on_http("GET", "/model",
                [&](const auto&) { return redirect_to(secure.base_url() + "/files/model"); });
  secure.on_http("GET", "/files/model", [&](const auto&) { return redirect_to("/files/hop"); });
  // A path-relative address replaces the last segment of the current one: "final" seen from
  // /files/hop becomes /files/final.
  secure.on_http("GET", "/files/hop", [&](const auto&) { return redirect_to("final"); });
  // Six pieces 90 ms apart take some 450 ms, longer than the 200 ms between progress events, so at
  // least one interim event comes before the last.
  secure.on_http("GET", "/files/final", [&](const auto&) { return model_reply(6, 90ms); });

  auto info = world.call("local_stt_info");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->text(), R"({"available":true,"model_present":false,)"
                          R"("model_file":"ggml-base.en.bin","model_path":")" +
                              model.string() + R"(","approx_bytes":148000000})");

  const auto started = std::chrono::steady_clock::now();
  auto downloaded = world.call("download_stt_model");
  const auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_EQ(downloaded->text(), "\"" + model.string() + "\"");
  EXPECT_EQ(testing::read_file(model), model_bytes());
  EXPECT_FALSE(fs::exists(part));

  // Pieces 90 ms apart: progress at most every 200 ms, growing, then the one last event.
  const auto events = progress();
  // One interim event and the final one are the least that lets the loop below check anything.
  ASSERT_GE(events.size(), 2u);
  const std::string size = std::to_string(model_bytes().size());
  EXPECT_EQ(text_of(events.back()),
            R"({"done":true,"error":null,"received":)" + size + R"(,"total":)" + size + "}");
  // Starting from 0 also demands that the first interim event already reports some bytes; after
  // that each count must exceed the one before.
  std::uint64_t last = 0;
  for (std::size_t i = 0; i + 1 < events.size(); ++i) {
    const auto& o = events[i].as_object();
    EXPECT_FALSE(o.find("done")->as_bool());
    EXPECT_EQ(text_of(*o.find("total")), size);
    EXPECT_GT(o.find("received")->as_uint(), last);
    last = o.find("received")->as_uint();
  }
  // The division drops the remainder: a run of 500 ms allows 2 interim events, and the final one
  // makes 3.
  EXPECT_LE(events.size(), static_cast<std::size_t>(took / kProgressInterval) + 1);
  // The rebuild picks the new model up (settings: automatic speech-to-text).
  EXPECT_TRUE(eventually([&] { return transcriber_name() == "local"; }));

  // Counted only after the local transcriber has shown up, so the download's own rebuild is
  // already included.
  const std::size_t built = rebuilds();
  EXPECT_GE(built, 1u);
  // Present: the path again, with no request and no event, and a rebuild.
  const std::size_t requests = plain.requests().size();
  // The file is there, so the command skips the transfer and goes straight to the rebuild.
  ASSERT_TRUE(world.call("download_stt_model"));
  EXPECT_EQ(plain.requests().size(), requests);
  EXPECT_EQ(progress().size(), events.size());
  EXPECT_THAT(world.call("local_stt_info")->text(), HasSubstr(R"("model_present":true)"));

  // Deleting leaves a part file alone and drops the local transcriber.
  write_file(part, "partial");
  // The one rebuild since `built` belongs to the repeated download; writing the part file causes
  // none.
  EXPECT_EQ(rebuilds(), built + 1);
  auto deleted = world.call("delete_stt_model");
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(deleted->text(), "null");
  EXPECT_FALSE(fs::exists(model));
  EXPECT_TRUE(fs::exists(part));
  EXPECT_TRUE(eventually([&] { return transcriber_name() != "local"; }));
  EXPECT_TRUE(world.call("delete_stt_model"));
  // One rebuild from the repeated download and one from each of the two deletions make three.
  EXPECT_EQ(rebuilds(), built + 3);  // also when there was nothing to delete
}

// Every case gets its own route and goes through the same checks: the error's beginning, a single
// closing event that repeats the error, no files left and no rebuild.
TEST_F(SttModelCommands, AFailedDownloadLeavesNoFileAndSaysWhy) {
  // Its case supplies the checksum of these very bytes, so the download passes that check and
  // fails only when the file is tried as a model.
  std::string not_a_model(4096, 'x');
  FakeReply short_body = model_reply();
  // Promises 1000 bytes more than are sent, so the body ends early.
  short_body.announced_length = model_bytes().size() + 1000;
  FakeReply stall = model_reply(2);
  // Sends the first of two pieces and then holds the connection open, so that waiting, not a
  // closed connection, ends the download.
  stall.chunks.pop_back();
  stall.hang = true;
  FakeReply other_model = model_reply();
  // Flips one bit of the last byte. The length stays right, so only the checksum can tell the
  // difference.
  other_model.chunks.back().back() ^= 1;

  struct Case {
    std::string route;
    std::vector<FakeReply> replies;
    std::string sha1;   // empty: the served model's
    std::string error;  // the start of the reply and of the last event's error
    bool slow_is_stalled = false;
  };
  const std::vector<Case> cases = {
      {"/missing",
       {FakeReply::text(404, "no such file")},
       "",
       plain.base_url() + "/missing: HTTP 404 Not Found"},
      {"/plain",
       {redirect_to(plain.base_url() + "/other")},
       "",
       "redirect to a non-https address refused"},
      {"/loop", {redirect_to(secure.base_url() + "/loop")}, "", "too many redirects"},
      {"/short", {short_body}, "", "read body: "},
      // The idle limit ends it ("no answer from the peer in time", now and then the
      // network layer's "Operation canceled" for the same timer).
      {"/stall", {stall}, "", "read body: "},
      {"/slow",
       {model_reply(6, 120ms)},
       "",
       "download stalled: fewer than 67108864 bytes in 300 ms",
       true},
      {"/changed", {other_model}, "", "checksum mismatch: the download's SHA-1 is "},
      {"/garbage",
       {FakeReply::text(200, not_a_model, "application/octet-stream")},
       sha1_hex(not_a_model),
       "the download is not a usable model: "},
  };
  // The plain redirect's target is a real model, so only the refusal stops it.
  plain.on_http("GET", "/other", [](const auto&) { return model_reply(); });
  // The loop runs over https, so the refusal of plain addresses cannot end it before the redirect
  // limit does.
  secure.on_http("GET", "/loop", [&](const auto&) { return redirect_to("/loop"); });
  // Failed downloads return before the rebuild, so this count must still hold after all the cases.
  const std::size_t built = rebuilds();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.route);
    // Shared with the handler, because the server keeps the handler after this pass of the loop
    // has ended.
    auto script = std::make_shared<testing::ReplyScript>();
    script->set(c.replies);
    plain.on_http("GET", c.route, [script](const auto&) { return script->next(); });
    source(c.route, c.sha1.empty() ? sha1_hex(model_bytes()) : c.sha1, c.slow_is_stalled);
    // Events pile up over the cases; this index marks where the current case's events begin.
    const std::size_t before = progress().size();

    const auto started = std::chrono::steady_clock::now();
    auto failed = world.call("download_stt_model");
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    ASSERT_FALSE(failed);
    EXPECT_THAT(failed.error(), StartsWith(c.error)) << failed.error();
    const auto events = progress();
    ASSERT_GT(events.size(), before);
    // Only the final event may say it is done, so the loop stops one short of the end.
    for (std::size_t i = before; i + 1 < events.size(); ++i)
      EXPECT_FALSE(events[i].as_object().find("done")->as_bool());
    // The closing event of a failure resets the count to 0 and the total to null, even in cases
    // where part of the body had arrived.
    EXPECT_EQ(text_of(events.back()), R"({"done":true,"error":)" +
                                          json::write(json::Value(failed.error())) +
                                          R"(,"received":0,"total":null})");
    EXPECT_FALSE(fs::exists(part));
    EXPECT_FALSE(fs::exists(model));
  }
  EXPECT_NE(transcriber_name(), "local");
  EXPECT_EQ(rebuilds(), built);
}

TEST_F(SttModelCommands, ABodyWithoutLengthAndASecondDownloadWhileOneRuns) {
  // Eight pieces 60 ms apart keep the first download busy for some 420 ms, time enough for the
  // second command to meet it.
  FakeReply chunked = model_reply(8, 60ms);
  chunked.chunked = true;
  plain.on_http("GET", "/model", [&](const auto&) { return chunked; });

  // The first download is dispatched with a callback instead of the waiting helper, so the test
  // can go on while it runs.
  std::promise<Reply> first;
  auto first_reply = first.get_future();
  ASSERT_TRUE(dispatch_command(world.state, "download_stt_model", json::Object{},
                               [&first](Reply r) { first.set_value(std::move(r)); }));
  // The path is claimed before the request is sent, so once the server has seen the request, the
  // second command is bound to find the claim.
  ASSERT_TRUE(plain.wait_requests(1));
  EXPECT_EQ(world.call("download_stt_model").error(), "download already running");
  ASSERT_EQ(first_reply.wait_for(10s), std::future_status::ready);
  auto done = first_reply.get();
  ASSERT_TRUE(done) << done.error();
  // The refused command never reached the server.
  EXPECT_EQ(plain.requests().size(), 1u);

  const auto events = progress();
  ASSERT_GE(events.size(), 2u);
  // A chunked reply announces no length, so the total stays null in every event, including the
  // last one.
  for (const auto& e : events)
    EXPECT_EQ(text_of(*e.as_object().find("total")), "null");
  EXPECT_EQ(events.back().as_object().find("received")->as_uint(), model_bytes().size());
}

TEST_F(SttModelCommands, AnEmptyModelFileCountsAsPresentAndNoDataFolderIsRefused) {
  // Presence looks at the kind of file and not at its size, so this empty file keeps the download
  // from starting.
  write_file(model, "");
  EXPECT_THAT(world.call("local_stt_info")->text(), HasSubstr(R"("model_present":true)"));
  auto downloaded = world.call("download_stt_model");
  ASSERT_TRUE(downloaded) << downloaded.error();
  EXPECT_TRUE(plain.requests().empty());
  EXPECT_TRUE(progress().empty());

  // Only the folder setting goes away; the file written above stays on disk, yet it is no longer
  // reported as present.
  world.state->folder = DataFolder(std::nullopt);
  EXPECT_EQ(world.call("local_stt_info")->text(),
            R"({"available":true,"model_present":false,"model_file":"ggml-base.en.bin",)"
            R"("model_path":null,"approx_bytes":148000000})");
  EXPECT_EQ(world.call("download_stt_model").error(), "no data dir");
  EXPECT_EQ(world.call("delete_stt_model").error(), "no data dir");
  EXPECT_TRUE(progress().empty());
}

}  // namespace
}  // namespace kestrelon::commands
