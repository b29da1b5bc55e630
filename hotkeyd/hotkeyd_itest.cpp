// The real kestrelon-hotkeyd under a private Xvfb: keys injected with XTest (xdotool)
// reach a loopback HTTP recorder as the exact requests, and the daemon's status lines,
// standard error and exit codes are read from its pipes.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/desktop_session.hpp"
#include "testing/fake_server.hpp"
#include "testing/piped_program.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

// Last: Xlib's macros (None, Bool, Status) would change the headers above.
#include <X11/Xlib.h>

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::FakeReply;
using testing::FakeServer;
using testing::PipedProgram;

const char* const kBindings = R"({"bindings": [
  {"keys": "Ctrl+Shift+F1", "action": "trigger", "event": "kill"},
  {"keys": "Ctrl+F2", "action": "custom", "context": "a clutch save"},
  {"keys": "Alt+F3", "action": "say_now", "context": "say it now"},
  {"keys": "Ctrl+Shift+F9", "action": "toggle_mute"},
  {"keys": "F8", "action": "trigger", "event": "plain"},
  {"keys": "Super+F7", "action": "trigger", "event": "super"},
  {"keys": "Ctrl+VolumeUp", "action": "toggle_mute"},
  {"keys": "Ctrl++F4", "action": "trigger", "event": "never"}
]})";

class HotkeydTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto x = DesktopSession::start({.width = 640, .height = 480});
    ASSERT_TRUE(x) << x.error();
    x_ = std::move(*x).release();
  }
  static void TearDownTestSuite() {
    delete x_;
    x_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(x_, nullptr);
    for (const char* path : {"/trigger", "/mute", "/unmute"}) {
      api_.on_http("POST", path, [this](const testing::RecordedRequest& r) {
        if (r.header("authorization") != "Bearer " + token_) {
          return FakeReply::text(401, R"({"status":"error","message":"missing or invalid token"})");
        }
        return FakeReply::text(200, R"({"status":"queued"})");
      });
    }
  }

  std::unique_ptr<PipedProgram> start(std::vector<std::string> extra,
                                      std::vector<std::string> env = {},
                                      const char* bindings = kBindings) {
    testing::write_file(dir_ / "hotkeys.json", bindings);
    std::vector<std::string> argv{KESTRELON_HOTKEYD, "--bindings", (dir_ / "hotkeys.json").string(),
                                  "--watch-stdin",   "--api",      api_.base_url()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    if (env.empty()) env = x_->env();
    auto p = PipedProgram::start(argv, env);
    EXPECT_TRUE(p) << p.error();
    return p ? std::move(*p) : nullptr;
  }

  // Starts the daemon with the test's token in the environment and reads its start-up.
  std::unique_ptr<PipedProgram> start_ready() {
    auto env = testing::environment_with(x_->env(), "KESTRELON_API_TOKEN", &token_);
    auto d = start({}, env);
    if (!d) return nullptr;
    EXPECT_EQ(
        d->next_line(),
        R"({"type":"error","message":"bad hotkey 'Ctrl++F4': Found empty token while parsing hotkey: Ctrl++F4"})");
    EXPECT_EQ(d->next_line(), R"({"type":"error","message":"unsupported key in 'Ctrl+VolumeUp'"})");
    EXPECT_EQ(d->next_line(), R"({"type":"ready","count":6})");
    return d;
  }

  // xdotool commands in one run ("keydown", "ctrl", "keyup", "ctrl"), sent with XTest.
  void keys(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"env", "DISPLAY=" + x_->display(), "xdotool"};
    argv.insert(argv.end(), args.begin(), args.end());
    auto r = testing::run_program(argv, 10s);
    ASSERT_TRUE(r) << r.error();
  }
  void key(const std::string& combination) { keys({"key", "--delay", "0", combination}); }

  static DesktopSession* x_;
  testing::TempDir dir_;
  FakeServer api_;
  std::string token_ = "0123456789abcdef0123456789abcdef";
};

DesktopSession* HotkeydTest::x_ = nullptr;

TEST_F(HotkeydTest, KeysBecomeRequestsInOrderWithTheirExactBodies) {
  auto d = start_ready();
  ASSERT_TRUE(d);
  key("ctrl+shift+F1");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})");
  ASSERT_TRUE(api_.wait_requests(1));
  auto r = api_.requests()[0];
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/trigger");
  EXPECT_EQ(r.body, "{\n  \"event\": \"kill\",\n  \"source\": \"hotkey\"\n}");
  EXPECT_EQ(r.header("content-type"), "application/json; charset=utf-8");
  EXPECT_EQ(r.header("authorization"), "Bearer " + token_);
  EXPECT_EQ(r.header("content-length"), std::to_string(r.body.size()));

  // Right-hand modifiers count as the left ones; each binding posts its own body.
  key("Control_R+F2");
  key("Alt_L+F3");
  key("super+F7");
  key("F8");
  ASSERT_TRUE(api_.wait_requests(5));
  auto all = api_.requests();
  EXPECT_EQ(all[1].body,
            "{\n  \"context\": \"a clutch save\",\n  \"event\": \"custom\",\n  \"source\": "
            "\"hotkey\"\n}");
  EXPECT_EQ(all[2].body,
            "{\n  \"context\": \"say it now\",\n  \"event\": \"custom\",\n  \"priority\": "
            "\"urgent\",\n  \"source\": \"hotkey\"\n}");
  EXPECT_NE(all[3].body.find("\"super\""), std::string::npos);
  EXPECT_NE(all[4].body.find("\"plain\""), std::string::npos);
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+F2","action":"custom"})");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Alt+F3","action":"say_now"})");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Super+F7","action":"trigger"})");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"F8","action":"trigger"})");

  // Closing standard input ends the daemon with code 0.
  d->close_stdin();
  EXPECT_EQ(d->wait(), 0);
  EXPECT_EQ(d->err(), "");
}

TEST_F(HotkeydTest, ModifiersMustMatchExactly) {
  auto d = start_ready();
  ASSERT_TRUE(d);
  key("ctrl+F1");            // Shift missing
  key("ctrl+shift+alt+F1");  // Alt too many
  key("shift+F8");           // F8 is bound without modifiers
  key("F2");                 // Ctrl missing
  key("ctrl+shift+F1");
  ASSERT_TRUE(api_.wait_requests(1));
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_.requests().size(), 1u);
  EXPECT_FALSE(d->line_waiting());
}

TEST_F(HotkeydTest, HeldKeysRepeatOnceAndTheGuardDropsQuickPresses) {
  auto d = start_ready();
  ASSERT_TRUE(d);
  // A key held down repeats its press, here for longer than the repeat guard: only the
  // first press counts.
  keys({"keydown", "ctrl", "keydown", "F2", "sleep", "0.3", "keydown", "F2", "sleep", "0.3",
        "keydown", "F2", "keyup", "F2", "keyup", "ctrl"});
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+F2","action":"custom"})");
  std::this_thread::sleep_for(300ms);
  // Released and pressed again at once: the second press falls inside the 250 ms guard.
  keys({"key", "--delay", "0", "ctrl+F2", "ctrl+F2"});
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+F2","action":"custom"})");
  ASSERT_TRUE(api_.wait_requests(2));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(api_.requests().size(), 2u);
  EXPECT_FALSE(d->line_waiting());
}

TEST_F(HotkeydTest, MuteTogglesAndRefusalsBecomeErrorLines) {
  // A wrong token from --token wins over the variable; the API refuses it.
  auto env = testing::environment_with(x_->env(), "KESTRELON_API_TOKEN", &token_);
  auto d = start({"--token", "wrong"}, env);
  ASSERT_TRUE(d);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(d->next_line());  // two errors, then ready
  key("ctrl+shift+F9");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+Shift+F9","action":"mute"})");
  EXPECT_EQ(d->next_line(), R"({"type":"error","message":")" + api_.base_url() +
                                R"(/mute: missing or invalid token"})");
  std::this_thread::sleep_for(260ms);
  key("ctrl+shift+F9");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+Shift+F9","action":"unmute"})");
  EXPECT_TRUE(d->next_line());
  ASSERT_TRUE(api_.wait_requests(2));
  auto all = api_.requests();
  EXPECT_EQ(all[0].target, "/mute");
  EXPECT_EQ(all[0].body, "{\n  \"seconds\": 300\n}");
  EXPECT_EQ(all[0].header("authorization"), "Bearer wrong");
  EXPECT_EQ(all[1].target, "/unmute");
  EXPECT_EQ(all[1].body, "{}");
}

TEST_F(HotkeydTest, WithoutAnyTokenNoAuthorizationIsSent) {
  const std::string empty;
  auto env = testing::environment_with(x_->env(), "KESTRELON_API_TOKEN", &empty);
  auto d = start({}, env);
  ASSERT_TRUE(d);
  for (int i = 0; i < 3; ++i)
    ASSERT_TRUE(d->next_line());
  key("F8");
  ASSERT_TRUE(api_.wait_requests(1));
  EXPECT_EQ(api_.requests()[0].header("authorization"), std::nullopt);
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"F8","action":"trigger"})");
  EXPECT_EQ(d->next_line(), R"({"type":"error","message":")" + api_.base_url() +
                                R"(/trigger: missing or invalid token"})");
}

TEST_F(HotkeydTest, KeysArriveWhileAnotherClientGrabsTheKeyboard) {
  auto d = start_ready();
  ASSERT_TRUE(d);
  // A full-screen game's way of taking every key.
  std::unique_ptr<Display, int (*)(Display*)> game(XOpenDisplay(x_->display().c_str()),
                                                   XCloseDisplay);
  ASSERT_NE(game, nullptr);
  ASSERT_EQ(XGrabKeyboard(game.get(), DefaultRootWindow(game.get()), False, GrabModeAsync,
                          GrabModeAsync, CurrentTime),
            GrabSuccess);
  XSync(game.get(), False);
  key("ctrl+shift+F1");
  EXPECT_EQ(d->next_line(), R"({"type":"press","keys":"Ctrl+Shift+F1","action":"trigger"})");
  EXPECT_TRUE(api_.wait_requests(1));
  // The grabbing client got the key as well: the daemon consumed nothing.
  bool got_f1 = false;
  for (int i = 0; i < 200 && !got_f1; ++i) {
    while (XPending(game.get()) > 0) {
      XEvent e;
      XNextEvent(game.get(), &e);
      if (e.type == KeyPress && XLookupKeysym(&e.xkey, 0) == XStringToKeysym("F1")) got_f1 = true;
    }
    if (!got_f1) std::this_thread::sleep_for(5ms);
  }
  EXPECT_TRUE(got_f1);
  XUngrabKeyboard(game.get(), CurrentTime);
  XSync(game.get(), False);
}

TEST_F(HotkeydTest, StartUpFailuresAndExitCodes) {
  // No display at all: final, with a reason for the supervisor.
  auto no_display = testing::environment_with(x_->env(), "DISPLAY", nullptr);
  auto d = start({}, no_display);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->next_line(),
            R"({"type":"unsupported","reason":"no X display: DISPLAY is not set"})");
  EXPECT_EQ(d->wait(), 3);

  const std::string gone = ":" + std::to_string(999);
  d = start({}, testing::environment_with(x_->env(), "DISPLAY", &gone));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->next_line(), R"({"type":"unsupported","reason":"cannot open the X display :999"})");
  EXPECT_EQ(d->wait(), 3);

  // A bindings file that does not match the format: no status line, the chain on stderr.
  d = start({}, {}, R"({"bindings": [{"action": "trigger", "event": "kill"}]})");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->next_line(), std::nullopt);
  EXPECT_EQ(d->wait(), 1);
  EXPECT_EQ(
      d->err().rfind(
          "Error: parsing bindings json\n\nCaused by:\n    missing field `keys` at line 1 column ",
          0),
      0u)
      << d->err();

  auto bad_args = PipedProgram::start({KESTRELON_HOTKEYD, "--api"}, x_->env());
  ASSERT_TRUE(bad_args);
  EXPECT_EQ((*bad_args)->wait(), 1);
  EXPECT_EQ((*bad_args)->err(), "Error: --api needs a url\n");

  auto help = PipedProgram::start({KESTRELON_HOTKEYD, "-h", "--bogus"}, x_->env());
  ASSERT_TRUE(help);
  EXPECT_EQ((*help)->wait(), 0);
  EXPECT_EQ((*help)->err(),
            "kestrelon-hotkeyd --bindings <path.json> [--api http://127.0.0.1:3847] "
            "[--watch-stdin] [--token <api token>]\n");

  // With --watch-stdin and an input already at its end, the daemon ends at once.
  testing::write_file(dir_ / "good.json", kBindings);
  auto closed = PipedProgram::start(
      {KESTRELON_HOTKEYD, "--bindings", (dir_ / "good.json").string(), "--watch-stdin"}, x_->env());
  ASSERT_TRUE(closed);
  (*closed)->close_stdin();
  EXPECT_EQ((*closed)->wait(), 0);
}

TEST_F(HotkeydTest, RequestsToAnApiThatIsNotThereFailAsLines) {
  testing::write_file(dir_ / "one.json",
                      R"({"bindings": [{"keys": "F8", "action": "trigger", "event": "x"}]})");
  // A port that was free a moment ago: the connection is refused.
  std::string base;
  {
    FakeServer gone;
    base = gone.base_url();
  }
  auto d = PipedProgram::start({KESTRELON_HOTKEYD, "--bindings", (dir_ / "one.json").string(),
                                "--api", base + "/", "--watch-stdin"},
                               x_->env());
  ASSERT_TRUE(d);
  EXPECT_EQ((*d)->next_line(), R"({"type":"ready","count":1})");
  key("F8");
  EXPECT_EQ((*d)->next_line(), R"({"type":"press","keys":"F8","action":"trigger"})");
  auto error = (*d)->next_line();
  ASSERT_TRUE(error);
  EXPECT_EQ(error->rfind(R"({"type":"error","message":")" + base + "//trigger: ", 0), 0u) << *error;
  // The daemon is still running and reads the next key.
  std::this_thread::sleep_for(260ms);
  key("F8");
  EXPECT_EQ((*d)->next_line(), R"({"type":"press","keys":"F8","action":"trigger"})");
}

}  // namespace
}  // namespace kestrelon
