// The routes on the real live session (not the scripted one), over loopback HTTP:
// status, settings, content and device replies, moments and their entries on /events,
// mute and unmute, transcripts and game-state posts.
#include "shell/api_adapter.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "api/server_test_support.hpp"
#include "audio/device.hpp"
#include "session/session.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing_api::Client;
using testing_api::Dechunker;
using testing_api::Reply;
using testing_api::RunningServer;

// The server is started with this value, and the tests present it in three places: the bearer
// header, the query string and the body of a game-state post.
constexpr std::string_view kToken = "0123456789abcdef-route-token";

// One output device; reading the inputs fails.
class DeviceListBackend final : public DeviceBackend {
 public:
  std::expected<std::vector<AudioDevice>, std::string> devices(Direction d) override {
    // Only the capture side fails, so the test can tell whether one broken listing spoils the
    // other.
    if (d == Direction::capture) return std::unexpected(std::string("capture listing broke"));
    AudioDevice a;
    a.id = "a";
    a.name = "Desk Speakers";
    a.config = StreamConfig{44100, 2, SampleFormat::f32};
    AudioDevice b;
    b.id = "b";
    b.name = "Headset";
    b.config = StreamConfig{48000, 1, SampleFormat::f32};
    return std::vector<AudioDevice>{a, b};
  }
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction d) override {
    auto all = devices(d);
    if (!all) return std::unexpected(all.error());
    // The second device is the default, so a reply that simply marked the first one would fail the
    // test. For capture the error above is passed on before the list is indexed.
    return std::optional<AudioDevice>((*all)[1]);
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice&, const StreamConfig&, RenderCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("no streams here"));
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice&, const StreamConfig&, CaptureCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("no streams here"));
  }
};

// Members are destroyed in reverse order, so the runtime, the content tree and the back end all
// outlive the session and the server that use them.
struct RoutesOnSession : ::testing::Test {
  testing::Runtime runtime;
  testing::ContentTree tree;
  DeviceListBackend backend;
  std::shared_ptr<Session> session;
  std::unique_ptr<RunningServer> server;

  void SetUp() override {
    // A preset without events; its content reply must still hold an empty events object.
    testing::write_file(tree.roots[0] / "presets" / "bare.json",
                        R"({"id":"bare","name":"Bare","description":"nothing",
                            "player_term":"you","events":{}})");
    // An event with nothing but a label, which shows how absent fields are written in the content
    // reply.
    testing::write_file(tree.roots[0] / "presets" / "labels.json",
                        R"({"id":"labels","name":"Labels","description":"labels only",
                            "player_term":"you","events":{"tag":{"label":"Tag"}}})");
    // A user persona that replaces the built-in beta.
    testing::write_file(tree.roots[1] / "personas" / "beta.json",
                        testing::persona_json("beta", "Beta Mine", ""));
    SessionSettings settings = testing::arena_settings();
    SessionOptions options;
    options.executor = runtime.io.get_executor();
    // Every attempt to open an output fails with the asked device's name, so the tests never
    // depend on the machine's audio hardware.
    options.open_output_stream = [](std::string_view device, float) {
      return std::expected<std::shared_ptr<OutputStream>, AudioError>(
          std::unexpected(AudioError::no_such_output(std::string(device))));
    };
    // Counts every document it is given, but reports a kill only when the document has a `round`
    // member. The count therefore shows that a document was parsed even when no moment came of it.
    const GameStateParser parse = [](GsiState& state, const json::Value& doc, const Clock&) {
      std::vector<GameMoment> out;
      ++state.posts;
      if (doc.find("round") != nullptr) out.push_back(GameMoment{"kill", std::nullopt});
      return out;
    };
    // Ties the path name cs2 to the adapter id cs2-gsi, the one that the settings must list before
    // moments are pushed.
    options.hooks.game_feeds = {GameFeed{"cs2", "cs2-gsi", "GSI", parse}};
    auto made = session_new(tree.roots, settings, std::move(options));
    ASSERT_TRUE(made.has_value());
    session = *made;
    // The server shares ownership of the session through the adapter, but the back end is passed
    // as a plain pointer to the fixture's member.
    server =
        std::make_unique<RunningServer>(make_api_session(session, &backend), std::string(kToken));
  }
  // The server goes first, while the session and the back end it reads are still alive.
  void TearDown() override { server.reset(); }

  // Sends no token: the reading routes answer without one. Each call opens its own connection, so
  // it can run beside an open event stream.
  Reply get(std::string_view target) {
    Client c(server->port());
    return c.request("GET", target);
  }
  // Sends the bearer token with every post, so a refusal seen through this helper comes from the
  // body or the session, not from a missing token.
  Reply post(std::string_view target, std::string_view body) {
    Client c(server->port());
    return c.request(
        "POST", target,
        {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"}, body);
  }
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const auto& e : recent_entries(*session, 200))
      out.push_back(e.message);
    return out;
  }
};

TEST_F(RoutesOnSession, StatusOfAnIdleSessionAndTheMicLevelForms) {
  Reply r = get("/status");
  ASSERT_EQ(r.status, 200u);
  EXPECT_EQ(r.header("content-type"), "application/json");
  // The whole body is compared, so a field added to the status, renamed or moved out of sorted
  // order fails here. Parts that are not set up are written as null, not left out.
  EXPECT_EQ(r.body,
            R"({"audio":null,"clips":{"available":[],"bed_device":null,"bed_error":null,)"
            R"("dir":null,"ffmpeg":null},"last_ttfa_ms":null,"lines_spoken":0,"mic":null,)"
            R"("muted":false,"obs":null,"pending":0,"persona_id":"alpha","preset_id":"arena",)"
            R"("ready":false,"speaker":null,"speaking":false,"transcriber":null,"viewer":null,)"
            R"("writer":null})");

  std::shared_ptr<MicRuntime::Cells> cells;
  // The shared pointer to the cells is copied out under the lock; the test then changes the device
  // name and level without holding the microphone slot, which the status call has to read.
  session->mic.with([&](std::optional<MicRuntime>& mic) {
    mic.emplace();
    cells = mic->cells;
  });
  cells->device.with([](std::string& d) { d = "Desk Mic"; });
  // A whole number keeps its fraction in the reply: -100.0, not -100.
  cells->level_db = -100.0f;
  EXPECT_NE(get("/status").body.find(
                R"("mic":{"device":"Desk Mic","error":null,"heard":0,"level_db":-100.0,)"
                R"("listening":false,"speaking":false})"),
            std::string::npos);
  // JSON has no form for NaN, so the level must become null for the reply to stay parseable.
  cells->level_db = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(get("/status").body.find(R"("level_db":null)"), std::string::npos);
  // The nearest float to -23.4 is widened to double before it is written, which gives
  // -23.399999618530273.
  cells->level_db = -23.4f;
  EXPECT_NE(get("/status").body.find(R"("level_db":-23.399999618530273)"), std::string::npos);
}

TEST_F(RoutesOnSession, ConfigRoundTripAndRefusals) {
  Reply before = get("/config");
  ASSERT_EQ(before.status, 200u);
  // The settings text begins with persona_id, so it is not in sorted key order, unlike the reply
  // to the post below.
  EXPECT_TRUE(before.body.starts_with(R"({"persona_id":"alpha","preset_id":"arena",)"));
  EXPECT_NE(before.body.find(R"("chattiness":1.0,)"), std::string::npos);
  EXPECT_TRUE(before.body.ends_with(R"("clip_ffmpeg":""})"));

  // Changes the persona, vibe and chattiness and adds nested records. Fields left out of the body,
  // such as obs and speaker, still appear in the reply.
  Reply changed =
      post("/config", R"({"persona_id":"beta","preset_id":"arena","vibe":"hype","chattiness":0.6,)"
                      R"("voice_overrides":{"alpha":{"design_brief":"low"}},)"
                      R"("writer":{"kind":"anthropic_byok","model":"m"}})");
  ASSERT_EQ(changed.status, 200u) << changed.body;
  auto reply = json::parse(changed.body);
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(reply->find("status")->as_string(), "ok");
  const json::Value& config = *reply->find("config");
  // Nested records are trees with sorted keys too; single-precision numbers are widened.
  EXPECT_EQ(json::write(*config.find("writer")), R"({"kind":"anthropic_byok","model":"m"})");
  EXPECT_EQ(json::write(*config.find("speaker")), R"({"kind":"hosted"})");
  // Only design_brief was sent for this voice; the other two members come back as explicit nulls.
  EXPECT_EQ(json::write(*config.find("voice_overrides")),
            R"({"alpha":{"cartesia":null,"design_brief":"low","elevenlabs":null}})");
  EXPECT_EQ(json::write(*config.find("obs")),
            R"({"duck_db":12.0,"enabled":false,"hold_ms":600,"host":"127.0.0.1","inputs":[],)"
            R"("port":4455})");
  // Collects the keys in the order the parsed object gives them. The first, the last and the total
  // are checked, so a setting added to or dropped from the reply changes the count.
  std::vector<std::string> keys;
  for (const auto& m : config.as_object())
    keys.push_back(m.first);
  EXPECT_EQ(keys.front(), "adapters");
  EXPECT_EQ(keys.back(), "writer");
  EXPECT_EQ(keys.size(), 27u);
  // The same stored value has two spellings: widened to 0.6000000238418579 in this reply, and the
  // short 0.6 in the text that GET returns further down.
  EXPECT_NE(changed.body.find(R"("chattiness":0.6000000238418579)"), std::string::npos);
  EXPECT_NE(changed.body.find(R"("disclosure_badge":true)"), std::string::npos);

  const Reply after = get("/config");
  EXPECT_TRUE(after.body.starts_with(R"({"persona_id":"beta","preset_id":"arena","vibe":"hype",)"))
      << after.body;
  EXPECT_NE(after.body.find(R"("chattiness":0.6,)"), std::string::npos);
  // Looks at the session directly and then through the status route, so a reply that merely echoed
  // the posted body would not pass.
  EXPECT_EQ(settings_snapshot(*session).persona_id, "beta");
  EXPECT_EQ(get("/status").body.find(R"("persona_id":"beta")") != std::string::npos, true);

  // Refused bodies change nothing.
  Reply no_vibe = post("/config", R"({"persona_id":"alpha","preset_id":"arena"})");
  // The body fails while it is being read, before the session sees it, hence 422 and not the 400
  // of the next case.
  EXPECT_EQ(no_vibe.status, 422u);
  EXPECT_NE(no_vibe.body.find("missing field `vibe`"), std::string::npos) << no_vibe.body;
  Reply unknown = post("/config", R"({"persona_id":"nobody","preset_id":"arena","vibe":"funny"})");
  // This body reads well, but the session refuses a persona it does not have. The error text names
  // the id that was asked for.
  EXPECT_EQ(unknown.status, 400u);
  EXPECT_EQ(unknown.header("content-type"), "application/json");
  EXPECT_NE(unknown.body.find(R"("status":"error")"), std::string::npos);
  EXPECT_NE(unknown.body.find("nobody"), std::string::npos) << unknown.body;
  // Comparing the full text with the one taken before the refusals shows that neither left a
  // partial update behind.
  EXPECT_EQ(get("/config").body, after.body);
}

TEST_F(RoutesOnSession, ContentListsPersonasPresetsAndTheFixedChoices) {
  Reply r = get("/content");
  ASSERT_EQ(r.status, 200u);
  auto v = json::parse(r.body);
  ASSERT_TRUE(v.has_value());
  std::vector<std::string> keys;
  for (const auto& m : v->as_object())
    keys.push_back(m.first);
  // Exact equality covers both the set of members and their sorted order.
  EXPECT_EQ(keys,
            (std::vector<std::string>{"notice", "personas", "presets", "situations", "vibes"}));
  EXPECT_EQ(v->find("notice")->as_string(),
            "Game names are trademarks of their respective owners. Kestrelon is not affiliated "
            "with, endorsed by, or sponsored by any game publisher.");
  // The user's beta replaces the built-in one and is listed once.
  EXPECT_EQ(json::write(*v->find("personas")),
            R"([{"family_safe":false,"id":"alpha","name":"Alpha","tagline":"t"},)"
            R"({"family_safe":false,"id":"beta","name":"Beta Mine","tagline":"t"}])");
  const auto& presets = v->find("presets")->as_array();
  // The arena preset from the content tree and the two written in SetUp, listed in the order
  // arena, bare, labels.
  ASSERT_EQ(presets.size(), 3u);
  EXPECT_EQ(presets[0].find("id")->as_string(), "arena");
  // The event has no group or label, and both are present as null; a client can read the same four
  // members for every event.
  EXPECT_EQ(json::write(*presets[0].find("events")->find("kill")),
            R"({"description":"a kill","group":null,"label":null,"priority":"high"})");
  EXPECT_EQ(json::write(presets[1]),
            R"({"description":"nothing","events":{},"id":"bare","name":"Bare"})");
  // The reverse of the kill event: only the label is set, and the description, group and priority
  // are null.
  EXPECT_EQ(json::write(*presets[2].find("events")),
            R"({"tag":{"description":null,"group":null,"label":"Tag","priority":null}})");
  // The vibes keep a fixed order that is not alphabetical, and an id may differ from its label, as
  // match-energy does.
  EXPECT_EQ(json::write(*v->find("vibes")),
            R"([{"id":"funny","label":"Funny"},{"id":"sarcastic","label":"Sarcastic"},)"
            R"({"id":"serious","label":"Serious"},{"id":"hype","label":"Hype"},)"
            R"({"id":"match-energy","label":"Match the moment"}])");
  const auto& situations = v->find("situations")->as_array();
  // The count, one entry in the middle and the last one together catch an insertion, a removal or
  // a shift in the list.
  ASSERT_EQ(situations.size(), 8u);
  EXPECT_EQ(json::write(situations[3]), R"({"id":"pve_event","label":"PvE event"})");
  EXPECT_EQ(json::write(situations[7]), R"({"id":"endgame","label":"Endgame"})");
}

TEST_F(RoutesOnSession, DevicesListTheOutputsWhenTheInputsCannotBeRead) {
  Reply r = get("/devices");
  ASSERT_EQ(r.status, 200u);
  // The failed input listing becomes an empty array and the reply is still 200. The default mark
  // follows default_device, so it falls on the second output.
  EXPECT_EQ(r.body,
            R"({"input":[],"output":[)"
            R"({"channels":2,"is_default":false,"name":"Desk Speakers","sample_rate":44100},)"
            R"({"channels":1,"is_default":true,"name":"Headset","sample_rate":48000}]})");
}

// Splits a stream's payload into its events' data texts.
std::vector<std::string> data_of(std::string_view payload) {
  std::vector<std::string> out;
  // An event ends at a blank line. With "data: a\n\ndata: b" only "a" is returned; the unfinished
  // tail is ignored until more bytes complete it.
  for (std::size_t end; (end = payload.find("\n\n")) != std::string_view::npos;) {
    const std::string_view event = payload.substr(0, end);
    // Blocks that do not start with the data field are skipped. The six characters dropped are
    // "data: " with its space.
    if (event.starts_with("data: ")) out.emplace_back(event.substr(6));
    // Steps over the event and both newlines, so the next search starts at the following event.
    payload.remove_prefix(end + 2);
  }
  return out;
}

TEST_F(RoutesOnSession, TriggersMuteAndUnmuteShowOnTheEventStream) {
  // The session starts before the stream is opened, so its first entry can reach the client from
  // the replay of recent entries.
  session_start(session);
  // This connection stays open for the whole test, since the event reply does not end by itself.
  // The other requests use connections of their own.
  Client events(server->port());
  events.send(events.format("GET", "/events", {}, {}, false));
  // Kept outside the lambda with the payload, because a chunk or an event may be split between two
  // reads and its state must carry over.
  Dechunker stream;
  std::string payload;
  // Reads the stream until an entry holding `needle` arrived; false after the time limit.
  auto wait_for = [&](std::string_view needle) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < deadline) {
      // Searches everything received so far before reading again. Waits can thus come in any
      // order, but a needle that an earlier entry already held matches at once, so each must be
      // distinctive.
      for (const auto& d : data_of(payload))
        if (d.find(needle) != std::string::npos) return true;
      const std::string got = events.read_some();
      // An empty read alone is no failure; only together with a closed connection does it mean
      // that nothing more can come.
      if (got.empty() && events.closed()) return false;
      payload += stream.feed(got);
    }
    return false;
  };
  ASSERT_TRUE(wait_for(R"("message":"Session started")"));

  Reply kill = post("/trigger", R"({"event":"kill","source":"hotkey"})");
  EXPECT_EQ(kill.status, 200u);
  EXPECT_EQ(kill.body, R"({"event":"kill","status":"queued"})");
  EXPECT_TRUE(wait_for(R"("kind":"trigger")"));
  EXPECT_TRUE(wait_for(R"("event":"kill")"));

  Client c(server->port());
  // The GET form carries the event, the context and the token in the query. Each plus sign must be
  // decoded to a space, or the wait below would not find its text.
  Reply custom = c.request(
      "GET", "/trigger?event=custom&context=fell+off+a+cliff&token=" + std::string(kToken));
  EXPECT_EQ(custom.body, R"({"event":"custom","status":"queued"})");
  EXPECT_TRUE(wait_for("fell off a cliff"));

  // A length far past the clock's range holds until unmute and breaks nothing.
  Reply mute = post("/mute", R"({"seconds":18446744073709551615})");
  EXPECT_EQ(mute.status, 200u);
  EXPECT_EQ(mute.body, R"({"seconds":18446744073709551615,"status":"muted"})");
  EXPECT_TRUE(wait_for("Muted for 18446744073709551615s"));
  EXPECT_NE(get("/status").body.find(R"("muted":true,)"), std::string::npos);
  // A trigger during the mute is still accepted with 200, and the next check shows that it does
  // not lift the mute.
  EXPECT_EQ(post("/trigger", R"({"event":"ace"})").status, 200u);
  EXPECT_NE(get("/status").body.find(R"("muted":true,)"), std::string::npos);

  Reply unmute = post("/unmute", "");
  EXPECT_EQ(unmute.body, R"({"status":"ok"})");
  EXPECT_TRUE(wait_for(R"("message":"Unmuted")"));
  EXPECT_NE(get("/status").body.find(R"("muted":false,)"), std::string::npos);

  // Without a writer the next line fails, and says so on the stream.
  EXPECT_TRUE(wait_for(R"("kind":"error")"));

  // A refused trigger publishes nothing.
  auto triggers = [&] {
    std::size_t n = 0;
    for (const auto& e : recent_entries(*session, 200))
      n += e.kind == ActivityKind::trigger ? 1 : 0;
    return n;
  };
  const std::size_t before = triggers();
  // A context of spaces alone counts as empty for a custom event and gives 400, while a priority
  // name that does not exist gives 422.
  EXPECT_EQ(post("/trigger", R"({"event":"custom","context":"   "})").status, 400u);
  EXPECT_EQ(post("/trigger", R"({"event":"kill","priority":"URGENT"})").status, 422u);
  EXPECT_EQ(triggers(), before);
}

TEST_F(RoutesOnSession, TranscriptsAndGameStateReachTheSessionsOperations) {
  // Text that matches no event is a success too: the flag tells the two apart, and the status
  // stays ok in both.
  Reply heard = post("/transcript", R"({"text":"got him"})");
  EXPECT_EQ(heard.body, R"({"status":"ok","triggered":true})");
  EXPECT_EQ(post("/transcript", R"({"text":"hi"})").body, R"({"status":"ok","triggered":false})");
  EXPECT_EQ(post("/transcript", "{}").status, 422u);

  // Game-state posts send no bearer header; the token travels inside the document, under auth.
  auto gsi = [&](std::string_view body) {
    Client c(server->port());
    return c.request("POST", "/gsi/cs2", {"Content-Type: application/json"}, body);
  };
  // Holds a `round` member, so the fixture's parser yields one kill for each accepted copy.
  const std::string doc =
      R"({"auth":{"token":")" + std::string(kToken) + R"("},"round":{"phase":"live"}})";
  // The adapter is off: the state advances, no moment is pushed.
  EXPECT_EQ(gsi(doc).body, R"({"events":0,"status":"ok"})");
  // Edits a full copy of the current settings, so switching the adapter on leaves every other
  // setting as it was.
  SessionSettings s = settings_snapshot(*session);
  s.adapters = {"cs2-gsi"};
  ASSERT_TRUE(update_settings(*session, s).has_value());
  EXPECT_EQ(gsi(doc).body, R"({"events":1,"status":"ok"})");
  // Without the auth member the post is turned away before the parser runs.
  EXPECT_EQ(gsi(R"({"round":{}})").status, 401u);
  // Three documents were sent but two were parsed: one with the adapter off and one with it on.
  // The refused one did not advance the state.
  EXPECT_EQ(gsi_status(*session, "cs2")->posts, 2u);
  // Dota 2 has no feed here: its path is one the API does not know.
  Client c(server->port());
  // The document holds the right token, yet the answer is 401: a token in the body counts only on
  // the path of a game that has a feed.
  EXPECT_EQ(c.request("POST", "/gsi/dota2", {"Content-Type: application/json"}, doc).status, 401u);
}

}  // namespace
}  // namespace kestrelon
