/*
 * Runs the real adapter thread and single GETs against a local fake server, and checks what
 * reaches the status and the sink. FakeLiveClient serves a match whose event list the test
 * extends, Running owns the adapter thread, and RecordingSink keeps what that thread pushes. Test
 * thread, server handlers and adapter thread run side by side, so shared values are locked or
 * atomic and results are awaited with eventually(). A match test has to let the first event list
 * be read before it adds events, since that list is only the baseline. get_text turns one GET into
 * a string, so success and failure are compared alike.
 */
#include "integrations/games/lol_adapter.hpp"

#include <atomic>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/eventually.hpp"
#include "testing/fake_server.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using testing::eventually;
using testing::FakeReply;
using testing::FakeServer;
using ::testing::Pair;

// Written by the adapter thread and read by the test thread, so each method takes the mutex and
// the getters return copies rather than references.
class RecordingSink final : public AdapterSink {
 public:
  std::expected<void, std::string> push_moment(std::string_view event_id,
                                               std::optional<std::string> context) override {
    std::lock_guard lock(mutex_);
    // Recorded before the refusal is decided, so a refused push still shows up in pushed(); the
    // match test counts on this for its sixth moment.
    pushed_.emplace_back(std::string(event_id), context.value_or("<none>"));
    if (refuse_) return std::unexpected(std::string("unknown preset 'gone'"));
    return {};
  }
  void emit(ActivityKind kind, std::string message) override {
    std::lock_guard lock(mutex_);
    // Other kinds are dropped, which lets the tests compare the entries exactly.
    if (kind == ActivityKind::config) entries_.push_back(std::move(message));
  }
  std::vector<std::pair<std::string, std::string>> pushed() const {
    std::lock_guard lock(mutex_);
    return pushed_;
  }
  std::vector<std::string> entries() const {
    std::lock_guard lock(mutex_);
    return entries_;
  }
  void refuse(bool r) {
    std::lock_guard lock(mutex_);
    refuse_ = r;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::string>> pushed_;
  std::vector<std::string> entries_;
  bool refuse_ = false;
};

// The live client of one match, in the shapes the game serves; the match ends when
// `gone` is set (the client answers 404 while it loads the next game).
class FakeLiveClient {
 public:
  FakeLiveClient() : server_(testing::FakeServerOptions{true, std::nullopt}) {
    auto json = [](std::string body) { return FakeReply::text(200, std::move(body)); };
    // The body is a JSON string, quotes included. Normalised it becomes "streamer", the name the
    // match test expects in the status.
    server_.on_http("GET", "/liveclientdata/activeplayername", [this, json](const auto&) {
      return gone_ ? FakeReply::text(404, "") : json(R"("Streamer#EUW")");
    });
    // Gives a roster of "streamer" and "buddy" on ORDER and "foe" on CHAOS. Events name the
    // players without a tag.
    server_.on_http("GET", "/liveclientdata/playerlist", [this, json](const auto&) {
      return gone_ ? FakeReply::text(404, "")
                   : json(R"([{"championName":"Ahri","team":"ORDER","riotId":"Streamer#EUW",
                               "riotIdGameName":"Streamer","summonerName":"Streamer"},
                              {"championName":"Lux","team":"ORDER","riotIdGameName":"Buddy"},
                              {"championName":"Zed","team":"CHAOS","riotIdGameName":"Foe"}])");
    });
    server_.on_http("GET", "/liveclientdata/eventdata", [this](const auto&) {
      if (gone_) return FakeReply::text(404, "");
      std::lock_guard lock(mutex_);
      return FakeReply::text(200, R"({"Events":[)" + events_ + "]}");
    });
  }
  std::string base() const { return server_.base_url() + "/liveclientdata"; }
  void add(const std::string& event) {
    std::lock_guard lock(mutex_);
    // The comma goes in only between events, so the first add after reset() still yields valid
    // JSON.
    events_ += (events_.empty() ? "" : ",") + event;
  }
  void reset() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  // Atomic because the test flips it while the handlers may be reading it.
  std::atomic<bool> gone_{false};

 private:
  std::mutex mutex_;
  // The kill with id 1 is part of the baseline: it pushes nothing but marks first blood as taken,
  // so the streamer's first kill later reads "Took down Foe." without the prefix.
  std::string events_ =
      R"({"EventID":0,"EventName":"GameStart","EventTime":0.02},)"
      R"({"EventID":1,"EventName":"ChampionKill","EventTime":310.5,"KillerName":"Foe","VictimName":"Buddy"})";
  // Declared last, so it is destroyed first: its handlers use the mutex, the list and the flag
  // through `this`.
  FakeServer server_;
};

// The thread's lambda captures `this`, so the object must stay in place until the destructor has
// joined. Stop is requested before the join; the other way round the join would wait for a thread
// that was never told to end.
struct Running {
  std::shared_ptr<AdapterStatus> status = std::make_shared<AdapterStatus>();
  std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>();
  std::thread thread;
  explicit Running(std::string base) {
    LolOptions o;
    // Short waits replace the defaults of 1 s and 3 s so that the polls follow quickly.
    o.after_success = 20ms;
    o.after_failure = 20ms;
    o.base_url = std::move(base);
    thread = std::thread([this, o] { lol_adapter_thread(status, sink, o); });
  }
  ~Running() {
    status->request_stop();
    thread.join();
  }
};

TEST(LolAdapter, FollowsAMatchFromDetectionToItsEnd) {
  FakeLiveClient game;
  // Declared after the game, so the adapter thread is joined before the server it polls goes away.
  Running lol(game.base());
  // Nothing is added until this wait is over, so the first list read holds just the two starting
  // events.
  ASSERT_TRUE(eventually([&] { return lol.status->lines_seen.load() >= 2; }));
  EXPECT_EQ(lol.status->file(), "streamer in a match");
  EXPECT_THAT(lol.sink->entries(), ElementsAre("Adapter League of Legends: match detected"));
  EXPECT_TRUE(lol.sink->pushed().empty());  // the baseline's events are not news

  game.add(
      R"({"EventID":2,"EventName":"ChampionKill","KillerName":"Streamer","VictimName":"Foe"})");
  game.add(R"({"EventID":3,"EventName":"Multikill","KillerName":"Streamer","KillStreak":2})");
  // Buddy is on the streamer's team, so the drake is "your team's"; "Fire" is lower-cased and
  // "False" adds no ", stolen".
  game.add(
      R"({"EventID":4,"EventName":"DragonKill","KillerName":"Buddy","DragonType":"Fire","Stolen":"False"})");
  // "_T2_" marks a CHAOS tower, hence one the streamer's ORDER team destroyed.
  game.add(
      R"({"EventID":5,"EventName":"TurretKilled","KillerName":"Buddy","TurretKilled":"Turret_T2_C_05_A"})");
  game.add(R"({"EventID":6,"EventName":"Ace","Acer":"Streamer","AcingTeam":"ORDER"})");
  ASSERT_TRUE(eventually([&] { return lol.sink->pushed().size() >= 5; }));
  // Set only after five moments have arrived, so that the victory alone is refused.
  lol.sink->refuse(true);
  game.add(R"({"EventID":7,"EventName":"GameEnd","Result":"Win"})");
  ASSERT_TRUE(eventually([&] { return lol.sink->pushed().size() >= 6; }));
  EXPECT_THAT(lol.sink->pushed(),
              ElementsAre(Pair("kill", "Took down Foe."), Pair("multikill", "Double kill!"),
                          Pair("objective", "Your team took the fire drake."),
                          Pair("objective", "Your team destroyed a tower."),
                          Pair("ace", "Your team aced the enemy team."),
                          Pair("victory", "Victory. The enemy Nexus is down.")));
  // The sink has the push before the adapter reads its refusal and records it.
  EXPECT_TRUE(eventually([&] { return lol.status->error() == "unknown preset 'gone'"; }))
      << lol.status->error().value_or("no error");
  // Five accepted pushes and the refused one: the counter and last_event() are expected to include
  // a refusal.
  EXPECT_EQ(lol.status->events_fired.load(), 6u);
  EXPECT_EQ(lol.status->last_event(), "victory");
  lol.sink->refuse(false);
  // No event is added in between, so the error has to clear without another push.
  ASSERT_TRUE(eventually([&] { return !lol.status->error(); }));

  // The match ends: the client goes away, then a new game starts with a new list.
  game.gone_ = true;
  // The list is replaced only after the adapter has noticed the end; otherwise it could miss the
  // gap between the two matches.
  ASSERT_TRUE(eventually([&] { return !lol.status->file(); }));
  game.reset();
  game.add(R"({"EventID":0,"EventName":"GameStart"})");
  game.gone_ = false;
  // The next kill must come after detection, because a kill in the new match's first list would be
  // baseline and push nothing.
  ASSERT_TRUE(eventually([&] { return lol.status->file().has_value(); }));
  game.add(
      R"({"EventID":1,"EventName":"ChampionKill","KillerName":"Streamer","VictimName":"Foe"})");
  ASSERT_TRUE(eventually([&] { return lol.sink->pushed().size() >= 7; }));
  // The new baseline held only GameStart, so first blood was still open.
  EXPECT_THAT(lol.sink->pushed().back(), Pair("kill", "First blood! Took down Foe."));
  // One "match detected" entry per match; neither the refusal nor the end of a match adds a config
  // entry.
  EXPECT_EQ(lol.sink->entries().size(), 2u);
}

TEST(LolAdapter, AnAbsentClientIsNeverAMatchAndStopsPromptly) {
  std::uint16_t closed = 0;
  {
    FakeServer gone;
    // The port outlives the server that held it, which leaves a local address where connecting
    // should fail.
    closed = gone.port();
  }
  Running lol("https://127.0.0.1:" + std::to_string(closed) + "/liveclientdata");
  // Long enough for several polls at 20 ms. Leaving the test then joins the thread, so an adapter
  // that ignored the stop flag would hang here.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(lol.status->lines_seen.load(), 0u);
  EXPECT_FALSE(lol.status->file());
  EXPECT_TRUE(lol.sink->entries().empty());
}

// The URL is taken by value and the client lives in the coroutine frame, so both last across the
// co_await.
boost::asio::awaitable<std::string> get_text(std::string url, bool trust_loopback,
                                             std::size_t max_body) {
  net::ClientOptions o;
  o.timeout = 2s;
  o.trust_loopback = trust_loopback;
  net::HttpClient client(o);
  auto r = co_await lol_get(client, std::move(url), max_body);
  co_return r ? json::write(*r) : "error: " + r.error();
}

TEST(LolAdapter, GetsParseOneDocumentWithinTheLimits) {
  FakeServer server(testing::FakeServerOptions{true, std::nullopt});
  server.on_http("GET", "/ok", [](const auto&) { return FakeReply::text(200, " [1, 2] \n"); });
  server.on_http("GET", "/trailing", [](const auto&) { return FakeReply::text(200, "[1] x"); });
  // The body is valid JSON, so only the status can make this GET fail.
  server.on_http("GET", "/missing", [](const auto&) { return FakeReply::text(404, "[]"); });
  // 5002 bytes of valid JSON against a limit of 4096, so only the size can make it fail.
  server.on_http("GET", "/big", [](const auto&) {
    return FakeReply::text(200, "[" + std::string(5000, ' ') + "]");
  });
  const std::string base = server.base_url();
  EXPECT_EQ(testing::run_task(get_text(base + "/ok", true, 4096)), "[1,2]");
  EXPECT_THAT(testing::run_task(get_text(base + "/trailing", true, 4096)),
              ::testing::StartsWith("error: "));
  EXPECT_EQ(testing::run_task(get_text(base + "/missing", true, 4096)), "error: status 404");
  EXPECT_EQ(testing::run_task(get_text(base + "/big", true, 4096)),
            "error: reply larger than 4096 bytes");
  // Without the loopback exception the test certificate is not trusted.
  EXPECT_THAT(testing::run_task(get_text(base + "/ok", false, 4096)),
              ::testing::HasSubstr("certificate verify failed"));
}

}  // namespace
}  // namespace kestrelon
