/*
 * Runs the OBS client against a fake server and compares the texts it hands to its callers.
 * open_text() reduces an attempt to connect to one string. two_requests() sends the same request
 * twice on one connection, so that the second shows whether the first left it usable. The short
 * limits of quick() keep the cases with a silent peer brief.
 */
#include "net/obs_client.hpp"

#include <gtest/gtest.h>

#include "testing/fake_obs.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon::net {
namespace {

using testing::FakeObs;
using testing::FakeObsFault;
using testing::FakeObsOptions;
using testing::run_task;

// `read` is shorter than `request`, so a peer that stalls is given up after 300ms, before the
// request limit of 800ms comes into play.
ObsLimits quick() {
  ObsLimits l;
  l.connect = 1s;
  l.read = 300ms;
  l.request = 800ms;
  return l;
}

// nullopt makes a server that asks for no password. The input "Game" is the one two_requests()
// asks about, and its -6.0 comes back as `inputVolumeDb`.
FakeObsOptions with_inputs(std::optional<std::string> password) {
  FakeObsOptions o;
  o.password = std::move(password);
  o.inputs = {{"Game", "ffmpeg_source", -6.0f}};
  return o;
}

using Opened = std::expected<std::unique_ptr<ObsConnection>, std::string>;

// Strings are taken by value because the coroutine runs after the call's temporaries may be gone.
// A connection that opened is dropped again on return.
boost::asio::awaitable<std::string> open_text(std::string host, std::uint16_t port,
                                              std::optional<std::string> password) {
  Opened c = co_await obs_open(std::move(host), port, std::move(password), quick());
  if (!c) co_return "error: " + c.error();
  co_return "ok " + (*c)->version();
}

TEST(ObsClient, IdentifiesWithAndWithoutAPasswordProof) {
  FakeObs locked(with_inputs("hunter2"));
  EXPECT_EQ(run_task(open_text("127.0.0.1", locked.port(), "hunter2")), "ok 5.1.0");
  // The fake hangs up on a bad proof instead of answering, so the text is the one for a closed
  // connection, not "OBS rejected the connection".
  EXPECT_EQ(run_task(open_text("127.0.0.1", locked.port(), "wrong")),
            "error: OBS closed the connection");
  const std::string needs =
      "error: OBS requires a password (Tools \u203a WebSocket Server Settings)";
  EXPECT_EQ(run_task(open_text("127.0.0.1", locked.port(), std::nullopt)), needs);
  // An empty password must act like a missing one, not lead to a proof made from an empty string.
  EXPECT_EQ(run_task(open_text("127.0.0.1", locked.port(), "")), needs);
  ASSERT_FALSE(locked.identifies().empty());
  // Entry 0 belongs to the first attempt, the one with the right password.
  EXPECT_TRUE(locked.identifies()[0]["d"].contains("authentication"));

  // A server without a password gets no proof, even when one is given.
  FakeObs open(with_inputs(std::nullopt));
  EXPECT_EQ(run_task(open_text("127.0.0.1", open.port(), "hunter2")), "ok 5.1.0");
  ASSERT_EQ(open.identifies().size(), 1u);
  // Comparing the whole message shows that the `authentication` key is left out altogether, not
  // sent as null or empty.
  EXPECT_EQ(open.identifies()[0].dump(), R"({"d":{"eventSubscriptions":0,"rpcVersion":1},"op":1})");
}

TEST(ObsClient, UnreachableHostsAndBadUrlsNameTheUrl) {
  std::uint16_t closed_port = 0;
  {
    FakeObs gone(with_inputs(std::nullopt));
    closed_port = gone.port();
  }
  const std::string url = "ws://127.0.0.1:" + std::to_string(closed_port);
  // The reason after the URL is the system's own error text, so this line relies on a platform
  // with that wording.
  EXPECT_EQ(run_task(open_text("127.0.0.1", closed_port, std::nullopt)),
            "error: " + url + ": Connection refused");
  // Refused on the form of the host alone: its colons would run into the port. Nothing is
  // contacted, so port 4455 needs no server, and the text still shows the URL as it would have
  // been.
  EXPECT_EQ(run_task(open_text("::1", 4455, std::nullopt)),
            "error: ws://::1:4455: invalid URL host");
  EXPECT_EQ(run_task(open_text("", 4455, std::nullopt)), "error: ws://:4455: invalid URL host");
}

// `text` holds the response data as JSON when `ok`, otherwise the failure's text. The steps are
// filled by position, so the order of the fields matters.
struct Step {
  bool ok;
  std::string text;
  bool lost;
};

// One request under a fault, then one more on the same connection.
boost::asio::awaitable<std::vector<Step>> two_requests(std::uint16_t port, std::uint64_t* next_id) {
  std::vector<Step> steps;
  Opened c = co_await obs_open("127.0.0.1", port, std::nullopt, quick());
  // A failed opening gives a single step, which the size check of 2 in the tests catches before
  // they read steps[1].
  if (!c) co_return std::vector<Step>{{false, c.error(), true}};
  for (int i = 0; i < 2; ++i) {
    // Built anew in each round because the request takes the data over.
    json::Object data;
    data.set("inputName", "Game");
    auto r = co_await (*c)->request("GetInputVolume", json::Value(std::move(data)));
    if (r) {
      steps.push_back({true, json::write(*r), false});
    } else {
      steps.push_back({false, r.error().text, r.error().connection_lost});
    }
  }
  *next_id = (*c)->next_id();
  co_return steps;
}

TEST(ObsClient, FaultsOfThePeerEndTheRequestWithTheirText) {
  const std::string level = R"({"inputVolumeDb":-6.0,"inputVolumeMul":1.0})";
  struct Case {
    FakeObsFault fault;
    std::string text;
    bool lost;
  };
  const Case cases[] = {
      {FakeObsFault::stall, "OBS stopped answering", true},
      {FakeObsFault::close, "OBS closed the connection", true},
      {FakeObsFault::oversized, "OBS sent a message larger than 1 MiB", true},
      {FakeObsFault::refuse, "GetInputVolume: No source was found", false},
  };
  for (const Case& c : cases) {
    // Each case gets its own server, so a lost connection or a leftover fault can't reach the next
    // one.
    FakeObs obs(with_inputs(std::nullopt));
    // The fault strikes one request only; the second is answered normally if the connection still
    // stands.
    obs.fault_next("GetInputVolume", c.fault);
    std::uint64_t next_id = 0;
    std::vector<Step> steps = run_task(two_requests(obs.port(), &next_id));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_FALSE(steps[0].ok);
    EXPECT_EQ(steps[0].text, c.text);
    EXPECT_EQ(steps[0].lost, c.lost) << c.text;
    // Nothing more gets through a lost connection; any other failure leaves it usable.
    EXPECT_EQ(steps[1].ok, !c.lost) << c.text << ": " << steps[1].text;
    // Numbers 1 and 2 are used up whether or not the requests succeed, even when the connection is
    // already lost.
    EXPECT_EQ(next_id, 3u);
  }

  // Garbage fails the read with the JSON reader's text; the connection stays.
  FakeObs garbage(with_inputs(std::nullopt));
  garbage.fault_next("GetInputVolume", FakeObsFault::garbage);
  std::uint64_t next_id = 0;
  std::vector<Step> steps = run_task(two_requests(garbage.port(), &next_id));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_FALSE(steps[0].ok);
  EXPECT_FALSE(steps[0].lost);
  EXPECT_EQ(steps[0].text, "expected ident at line 1 column 2");
  EXPECT_TRUE(steps[1].ok);
  // The full answer, not just success, shows that nothing of the garbage was left over for the
  // second read.
  EXPECT_EQ(steps[1].text, level);
}

TEST(ObsClient, EventsBeforeTheResponseAreSkipped) {
  FakeObsOptions o = with_inputs(std::nullopt);
  o.chatter = true;
  FakeObs obs(o);
  std::uint64_t next_id = 0;
  std::vector<Step> steps = run_task(two_requests(obs.port(), &next_id));
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_TRUE(steps[0].ok && steps[1].ok);
  // Checks that the second request got its own data, although skipped messages may lie between the
  // two responses.
  EXPECT_EQ(steps[1].text, R"({"inputVolumeDb":-6.0,"inputVolumeMul":1.0})");
}

}  // namespace
}  // namespace kestrelon::net
