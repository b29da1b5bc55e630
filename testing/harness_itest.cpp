// The harness program from outside: started as a child process, talked to over
// loopback as the hotkey daemon, a script and the overlay would, then stopped by signal.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/child_process.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kToken = "harness-token-0123456789abcdef";

// The harness as a child process with its standard error on a pipe.
class Harness {
 public:
  explicit Harness(const std::vector<std::string>& args,
                   const std::vector<std::pair<std::string, std::string>>& env = {}) {
    ChildSpec spec;
    spec.program = KESTRELON_HARNESS;
    spec.args = args;
    spec.out = ChildStream::inherit;
    spec.err = ChildStream::pipe;
    for (const auto& [name, value] : env)
      spec.env.emplace_back(name, value);
    auto child = ChildProcess::start(spec);
    if (!child) throw std::runtime_error(child.error());
    err_ = child->take_err();
    pid_ = child->detach();
    ::fcntl(err_, F_SETFL, O_NONBLOCK);
  }
  ~Harness() {
    if (pid_ > 0 && !exit_status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    ::close(err_);
  }

  // Reads standard error until `pattern` matches or the time is up; the first group.
  std::optional<std::string> wait_log(const std::regex& pattern,
                                      std::chrono::milliseconds limit = 20s) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
      std::smatch m;
      if (std::regex_search(log_, m, pattern)) return m.size() > 1 ? m[1].str() : m[0].str();
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{err_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char buf[4096];
      const ssize_t n = ::read(err_, buf, sizeof buf);
      if (n <= 0) {
        if (n == 0) return std::nullopt;
        continue;
      }
      log_.append(buf, static_cast<std::size_t>(n));
    }
  }

  // Waits for the exit, at most `limit`; the exit status, or nothing on a signal/timeout.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = 10s) {
    const auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        return exit_status_;
      }
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void terminate() { ::kill(pid_, SIGTERM); }
  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int err_ = -1;
  std::string log_;
  std::optional<int> exit_status_;
};

struct Reply {
  unsigned status = 0;
  std::string body;
};

Reply request(std::uint16_t port, std::string_view method, std::string_view target,
              std::vector<std::string> headers = {}, std::string_view body = {}) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers)
    text += h + "\r\n";
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  asio::write(socket, asio::buffer(text));
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  boost::system::error_code ec;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {res.result_int(), res.body()};
}

// The raw bytes of a stream until `needle` shows or the time is up.
std::string read_stream_until(std::uint16_t port, std::string_view target, std::string_view needle,
                              const std::function<void()>& once_open) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::address_v4::loopback(), port});
  const std::string text = std::string("GET ") + std::string(target) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(text));
  std::string got;
  bool opened = false;
  const auto deadline = Clock::now() + 10s;
  while (Clock::now() < deadline && got.find(needle) == std::string::npos) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[8192];
      boost::system::error_code ec;
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    if (!opened && got.find("\r\n\r\n") != std::string::npos) {
      opened = true;
      once_open();
    }
  }
  return got;
}

constexpr std::string_view kPersona =
    R"({"id":"host","name":"Host","tagline":"t","role":"a co-host","tone":["dry"],"voice":{}})";
constexpr std::string_view kPreset =
    R"({"id":"arena","name":"Arena","description":"d","player_term":"player",
        "events":{"kill":{"description":"a kill","priority":"high"}}})";

TEST(Harness, ServesTheLiveSessionToOutsideClientsAndStopsOnSignal) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_file(dir / "token", std::string(kToken) + "\n");
  const std::string data = (dir / "data").string();

  Harness harness({"--data", data, "--content", (dir / "builtin").string(), "--port", "0",
                   "--token-file", (dir / "token").string()});
  const auto port_text =
      harness.wait_log(std::regex(R"(local API listening addr=127\.0\.0\.1:([0-9]+) auth=true)"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));

  const Reply status = request(port, "GET", "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find(R"("persona_id":"host","preset_id":"arena")"), std::string::npos)
      << status.body;
  EXPECT_NE(status.body.find(R"("writer":null)"), std::string::npos);  // no provider named

  EXPECT_EQ(
      request(port, "POST", "/trigger", {"Content-Type: application/json"}, R"({"event":"kill"})")
          .status,
      401u);

  Reply trigger;
  const std::string stream = read_stream_until(port, "/events", R"("kind":"trigger")", [&] {
    trigger =
        request(port, "POST", "/trigger",
                {"Authorization: Bearer " + std::string(kToken), "Content-Type: application/json"},
                R"({"event":"kill","source":"hotkey"})");
  });
  EXPECT_EQ(trigger.status, 200u);
  EXPECT_EQ(trigger.body, R"({"event":"kill","status":"queued"})");
  EXPECT_NE(stream.find("content-type: text/event-stream"), std::string::npos);
  EXPECT_NE(stream.find(R"("message":"Session started")"), std::string::npos);
  EXPECT_NE(stream.find(R"("kind":"trigger")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("event":"kill")"), std::string::npos);

  // A second copy on the same port: the token file it is given is created, the bind
  // fails, and it says so and ends.
  {
    Harness second({"--data", data, "--content", (dir / "builtin").string(), "--port", *port_text,
                    "--token-file", (dir / "fresh-token").string()});
    EXPECT_EQ(second.wait_exit(), 1) << second.log();
    EXPECT_TRUE(second.wait_log(std::regex("local API failed error=")).has_value()) << second.log();
    const std::string fresh = testing::read_file(dir / "fresh-token");
    EXPECT_TRUE(std::regex_match(fresh, std::regex("[0-9a-f]{32}"))) << fresh;
  }
  EXPECT_EQ(request(port, "GET", "/status").status, 200u);

  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_TRUE(harness.wait_log(std::regex("harness stopped"), 2s).has_value());
  // Nothing of a request is logged: neither the token nor a request target.
  EXPECT_EQ(harness.log().find(kToken), std::string::npos);
  EXPECT_EQ(harness.log().find("/trigger"), std::string::npos);
}

TEST(Harness, SetsUpTheHostedWriterAndSpeakerOnlyWhenNamed) {
  testing::TempDir dir("kestrelon-harness");
  testing::write_file(dir / "builtin" / "personas" / "host.json", kPersona);
  testing::write_file(dir / "builtin" / "presets" / "arena.json", kPreset);
  testing::write_file(dir / "token", std::string(kToken));
  const std::vector<std::string> args{"--data",       (dir / "data").string(),
                                      "--content",    (dir / "builtin").string(),
                                      "--port",       "0",
                                      "--token-file", (dir / "token").string()};
  testing::FakeHosted hosted;

  // The service's device token comes from the environment, never the command line.
  {
    std::vector<std::string> without = args;
    without.insert(without.end(), {"--hosted-url", hosted.base_url()});
    Harness harness(without);
    EXPECT_EQ(harness.wait_exit(), 1);
    EXPECT_TRUE(harness.wait_log(std::regex("--hosted-url needs KESTRELON_DEVICE_TOKEN"), 2s));
  }

  std::vector<std::string> with = args;
  with.insert(with.end(), {"--hosted-url", hosted.base_url()});
  Harness harness(with, {{"KESTRELON_DEVICE_TOKEN", "device-token-for-the-fake"}});
  const auto port_text = harness.wait_log(std::regex(R"(listening addr=127\.0\.0\.1:([0-9]+))"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));
  const Reply status = request(port, "GET", "/status");
  EXPECT_NE(status.body.find(R"("speaker":"hosted")"), std::string::npos) << status.body;
  EXPECT_NE(status.body.find(R"("writer":"hosted")"), std::string::npos);

  // No sound server here, so no line is spoken; the set-up shows in the replayed entries.
  const std::string stream = read_stream_until(port, "/events", "Speaker: hosted", [] {});
  EXPECT_NE(stream.find(R"("message":"Writer: hosted")"), std::string::npos) << stream;
  EXPECT_NE(stream.find(R"("message":"Speaker: hosted")"), std::string::npos);
  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
  EXPECT_EQ(harness.log().find("device-token-for-the-fake"), std::string::npos);
}

// The game-state feeds end to end: posts in the shapes the games send, over loopback, to
// a harness whose settings enable both feeds; each answer counts the moments, and each
// moment reaches the event stream as a trigger entry.
struct Post {
  std::string body;
  int events;
};

std::string with_auth(std::string body) {
  body.pop_back();
  return body + R"(,"auth":{"token":")" + std::string(kToken) + R"("}})";
}

std::string cs2_post(int kills, int headshots, int health, std::string_view round,
                     std::string_view map_phase, int ct, int t) {
  return with_auth(fmt::format(
      R"({{"provider":{{"name":"Counter-Strike: Global Offensive","appid":730,"version":14030,"steamid":"76561198000000042","timestamp":1765800000}},)"
      R"("map":{{"mode":"competitive","name":"de_inferno","phase":"{}","round":{},"team_ct":{{"score":{}}},"team_t":{{"score":{}}}}},)"
      R"("round":{{"phase":"{}"{}}},)"
      R"("player":{{"steamid":"76561198000000042","name":"streamer","team":"CT","activity":"playing",)"
      R"("state":{{"health":{},"armor":100,"helmet":true,"round_kills":0,"round_killhs":{}}},)"
      R"("weapons":{{"weapon_0":{{"name":"weapon_knife","state":"holstered"}},"weapon_1":{{"name":"weapon_ak47","state":"active"}}}},)"
      R"("match_stats":{{"kills":{},"assists":0,"deaths":0,"mvps":0,"score":0}}}}}})",
      map_phase, ct + t, ct, t, round, round == "over" ? R"(,"win_team":"CT")" : "", health,
      headshots, kills));
}

std::string dota2_post(std::string_view match, int kills, int streak, int deaths,
                       std::string_view win) {
  return with_auth(fmt::format(
      R"({{"provider":{{"name":"Dota 2","appid":570,"version":47,"timestamp":1765800000}},)"
      R"("map":{{"name":"start","matchid":"{}","game_time":900,"game_state":"DOTA_GAMERULES_STATE_GAME_IN_PROGRESS","win_team":"{}"}},)"
      R"("player":{{"steamid":"76561198000000042","name":"streamer","activity":"playing","kills":{},"deaths":{},"assists":4,)"
      R"("last_hits":80,"kill_streak":{},"team_name":"radiant"}},)"
      R"("hero":{{"id":27,"name":"npc_dota_hero_shadow_shaman","level":12,"alive":true}}}})",
      match, win, kills, deaths, streak));
}

using Moments = std::vector<std::pair<std::string, std::string>>;

// Starts a harness with the preset and both feeds enabled, posts the sequence while the
// event stream is open, and checks the answers and the trigger entries.
void play_match(const std::string& preset, const std::string& path, const std::vector<Post>& posts,
                const Moments& want) {
  testing::TempDir dir("kestrelon-harness");
  const std::filesystem::path content = KESTRELON_CONTENT_DIR;
  testing::write_file(dir / "token", std::string(kToken));
  testing::write_file(dir / "data" / "settings.json",
                      R"({"persona_id":"naturalist","preset_id":")" + preset +
                          R"(","vibe":"match-energy","adapters":["cs2-gsi","dota2-gsi"]})");
  Harness harness({"--data", (dir / "data").string(), "--content", content.string(), "--port", "0",
                   "--token-file", (dir / "token").string()});
  const auto port_text = harness.wait_log(std::regex(R"(listening addr=127\.0\.0\.1:([0-9]+))"));
  ASSERT_TRUE(port_text.has_value()) << harness.log();
  const auto port = static_cast<std::uint16_t>(std::stoi(*port_text));

  std::vector<std::string> answers;
  const std::string stream = read_stream_until(port, "/events", want.back().second, [&] {
    for (const Post& post : posts)
      answers.push_back(
          request(port, "POST", path, {"Content-Type: application/json"}, post.body).body);
  });
  ASSERT_EQ(answers.size(), posts.size());
  for (std::size_t i = 0; i < posts.size(); ++i)
    EXPECT_EQ(answers[i], fmt::format(R"({{"events":{},"status":"ok"}})", posts[i].events)) << i;
  Moments triggers;
  const std::regex entry(R"J("kind":"trigger","message":"((?:[^"\\]|\\.)*)","event":"([a-z]+)")J");
  for (auto it = std::sregex_iterator(stream.begin(), stream.end(), entry);
       it != std::sregex_iterator(); ++it) {
    triggers.emplace_back((*it)[2].str(), (*it)[1].str());
  }
  ASSERT_EQ(triggers.size(), want.size()) << stream;
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(triggers[i].first, want[i].first) << i;
    EXPECT_NE(triggers[i].second.find(want[i].second), std::string::npos)
        << i << ": " << triggers[i].second;
  }
  harness.terminate();
  EXPECT_EQ(harness.wait_exit(), 0);
}

TEST(Harness, GameStatePostsOfACounterStrikeMatchBecomeMoments) {
  play_match("cs2", "/gsi/cs2",
             {
                 {cs2_post(0, 0, 100, "live", "live", 0, 0), 0},
                 {cs2_post(1, 0, 100, "live", "live", 0, 0), 1},
                 {cs2_post(2, 1, 100, "live", "live", 0, 0), 1},
                 {cs2_post(4, 1, 100, "live", "live", 0, 0), 1},
                 {cs2_post(4, 1, 0, "live", "live", 0, 0), 1},
                 {cs2_post(4, 1, 0, "over", "live", 12, 10), 1},
                 {cs2_post(4, 1, 100, "over", "gameover", 13, 10), 1},
                 {cs2_post(0, 0, 100, "freezetime", "warmup", 0, 0), 0},
             },
             {
                 {"kill", "Kill number 1 this match, with the ak47."},
                 {"headshot", "Kill number 2 this match, with the ak47."},
                 {"kill", "Kill number 4 this match, with the ak47."},
                 {"killed", "The player just died."},
                 {"victory", "Round over. Score CT 12 \u2013 T 10."},
                 {"victory", "The match is over, final score CT 13 \u2013 T 10."},
             });
}

TEST(Harness, GameStatePostsOfADotaGameBecomeMoments) {
  play_match("dota2", "/gsi/dota2",
             {
                 {dota2_post("7001", 4, 2, 1, "none"), 0},
                 {dota2_post("7001", 5, 3, 1, "none"), 2},
                 {dota2_post("7001", 8, 4, 1, "none"), 1},
                 {dota2_post("7001", 8, 0, 2, "none"), 1},
                 {dota2_post("7001", 8, 0, 2, "radiant"), 1},
                 {dota2_post("7002", 0, 0, 0, "none"), 0},
             },
             {
                 {"kill", "Kill number 5 this game as shadow shaman."},
                 {"streak", "On a 3-kill streak."},
                 {"multikill", "3 kills at once. 8 kills this game."},
                 {"killed", "Died. Death number 2 this game."},
                 {"victory", "The game is over. The player finished 8/2/4."},
             });
}

}  // namespace
}  // namespace kestrelon
