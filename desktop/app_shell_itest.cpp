// The window layer on a real X server and session bus: the page served from the
// program's origin under its policy, commands and events through the real web view, the
// window's close turned into a hide, and the tray read and clicked by a stand-in host.
#include "desktop/app_shell.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"
#include "desktop/desktop_test_support.hpp"
#include "desktop/update_bridge.hpp"
#include "shell/updates/updater.hpp"
#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_server.hpp"
#include "testing/fake_tray_watcher.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::FakeTrayWatcher;

// Every test here runs on the shared private desktop.
class AppShellTest : public ::testing::Test {
 protected:
  // The fixture keeps a plain pointer and frees nothing: the tests borrow the desktop for its bus
  // address, its home folder and its screenshots.
  void SetUp() override { desktop = &test_desktop(); }
  DesktopSession* desktop = nullptr;
};

// The test page: a known colour over the whole window, and a script that walks through
// the bridge and reports what it saw with the command "report".
constexpr const char* kIndex = R"(<!doctype html>
<html><head><meta charset="utf-8"><link rel="stylesheet" href="/assets/page.css">
<script type="module" src="/assets/page.js"></script></head>
<body><p>bridge test</p></body></html>)";

// The colour is matched byte by byte against a screenshot in the window test (0x20, 0xc0, 0x40),
// so a change here needs the same change there. The full height makes the background reach the
// middle of the window, where the pixel is taken.
constexpr const char* kStyle = "html,body{margin:0;height:100%;background:#20c040;}";

// settle() stores { ok: answer } or { err: reason } under a name, so a refused call does not stop
// the walk. Both listeners are registered before the report is sent: a test that has seen the
// first report can emit "ping" or "ordered" and be heard. The oversized call pads its body with 3
// << 20 = 3145728 characters, past the limit of 2097152 bytes.
constexpr const char* kScript = R"JS(
const k = window.__KESTRELON__;
const seen = {};
const settle = async (name, promise) => {
  try { seen[name] = { ok: await promise }; } catch (e) { seen[name] = { err: e }; }
};
document.addEventListener('securitypolicyviolation', (e) => {
  seen.violation = e.violatedDirective;
});
(async () => {
  await settle('echo', k.invoke('echo', { word: 'kestrel', n: 3, list: [1, null, 'two'] }));
  await settle('fail', k.invoke('fail', {}));
  await settle('unknown', k.invoke('Echo', {}));
  await settle('worker', k.invoke('from_worker', { n: 21 }));
  await settle('dropped', k.invoke('dropped', {}));
  await settle('no_args', k.invoke('echo'));
  const raw = (text) =>
    window.webkit.messageHandlers.kestrelon.postMessage(text).then((t) => JSON.parse(t));
  seen.not_json = await raw('{"cmd":');
  seen.too_large = await raw(JSON.stringify({ cmd: 'echo', args: { pad: 'x'.repeat(3 << 20) } }));
  await settle('long_name', k.invoke('y'.repeat(200000), {}));
  try { await fetch('http://127.0.0.1:9/'); seen.fetch = 'allowed'; }
  catch (e) { seen.fetch = 'blocked'; }
  const stop = await k.listen('ping', (p) => { k.invoke('report', { event: p }); });
  await k.listen('ordered', (p) => { k.invoke('report', { text: JSON.stringify(p) }); });
  seen.unlisten = typeof stop;
  await k.invoke('report', seen);
})();
)JS";

// The keys carry no leading slash, although the page asks for "/assets/page.css".
PageSource test_page() {
  return page_from_map(
      {{"index.html", kIndex}, {"assets/page.css", kStyle}, {"assets/page.js", kScript}});
}

// A name used twice could make a shell take itself for a second start and hand over instead of
// running. The counter is a plain int because the names are made in the test bodies, on the test's
// own thread; the first one ends in "test1".
int g_app_counter = 0;
std::string next_app_id() {
  return "com.fernhollow.kestrelon.test" + std::to_string(++g_app_counter);
}

// Runs a task on the shell's main thread and waits for it.
template <class F>
auto on_main(AppShell& shell, F&& f) -> decltype(f()) {
  // Must not be called on the main thread itself: it would wait for a task that this same blocked
  // thread has to run.
  std::promise<decltype(f())> done;
  auto result = done.get_future();
  // Capturing by reference works because the caller stays blocked in get() until the task has set
  // the result, so f and the promise are still there when the task uses them.
  shell.post([&] {
    // A promise of void takes no value, so the call and the signal have to be two steps there;
    // otherwise the result of f() is passed on directly.
    if constexpr (std::is_void_v<decltype(f())>) {
      f();
      done.set_value();
    } else {
      done.set_value(f());
    }
  });
  // Passing the limit records a failure but does not return: get() goes on waiting, which keeps
  // the captured locals alive for a task that is merely late.
  EXPECT_EQ(result.wait_for(10s), std::future_status::ready);
  return result.get();
}

// What the page reported, in order of arrival, and the thread of each command call. The dispatcher
// writes on the main thread while a scenario polls from another, hence the mutex. Index 0 is the
// report of the page's own script; what a test's script or event causes comes after it.
struct Reports {
  std::mutex mutex;
  std::vector<json::Value> values;
  std::vector<std::thread::id> dispatch_threads;

  std::size_t count() {
    std::lock_guard lock(mutex);
    return values.size();
  }
  // Returns a copy, so the caller can look into the value after the lock is released. An index not
  // reached yet throws std::out_of_range, which is why tests check count() first.
  json::Value at(std::size_t i) {
    std::lock_guard lock(mutex);
    return values.at(i);
  }
};

// The commands of the test page.
Dispatcher test_dispatcher(Reports& reports, std::vector<std::thread>& workers) {
  // Both references are kept inside the returned function, so the reports and the worker list must
  // outlive the shell that holds the dispatcher.
  return [&reports, &workers](std::string_view name, json::Value args, Respond respond) {
    {
      // This lock has a scope of its own because "report" takes the same mutex further down, and a
      // std::mutex must not be locked twice by one thread.
      std::lock_guard lock(reports.mutex);
      reports.dispatch_threads.push_back(std::this_thread::get_id());
    }
    if (name == "echo") {
      // Sends the arguments back as the dispatcher received them, which shows two things about the
      // bridge: the keys come back sorted, and a call without arguments arrives as an empty
      // object.
      respond(args);
    } else if (name == "fail") {
      respond(std::unexpected(std::string("the fail command failed")));
    } else if (name == "from_worker") {
      // A missing "n" counts as 0, so the answer is then 0 too; the page sends 21 and gets 42.
      const auto n = args.find("n") != nullptr ? args.find("n")->as_uint() : 0;
      // The responder is copied into the thread because the handler returns at once, before the
      // answer exists. The delay lets the answer come from another thread after the dispatch is
      // over.
      workers.emplace_back([respond, n] {
        std::this_thread::sleep_for(20ms);
        json::Object o;
        o.set("doubled", json::Value(n * 2));
        respond(json::Value(std::move(o)));
        // The first answer settles the call: the page must see {"doubled":42} and nothing of this
        // error.
        respond(std::unexpected(std::string("a second answer is dropped")));
      });
    } else if (name == "dropped") {
      // Answers nothing: the call still ends.
    } else if (name == "report") {
      std::lock_guard lock(reports.mutex);
      reports.values.push_back(std::move(args));
      respond(json::Value());
    } else {
      // False means that no such command exists, and the bridge then answers "Command Echo not
      // found" for "Echo": names are compared with their case. True means that the name was known,
      // even when no answer was given, as with "dropped".
      return false;
    }
    return true;
  };
}

// The test page with its commands, on a shell of its own.
struct PageCommands {
  // Declare this before the shell in a test: locals are destroyed in reverse order, so the reports
  // and workers that the dispatcher refers to are then still there while the shell goes away.
  Reports reports;
  std::vector<std::thread> workers;

  AppShellOptions options() {
    AppShellOptions o;
    o.app_id = next_app_id();
    o.page = test_page();
    o.dispatcher = test_dispatcher(reports, workers);
    return o;
  }
  // Call it once run() has returned, because the dispatcher adds threads to this list while the
  // loop runs. Clearing the list makes the second call, from the destructor, do nothing; a thread
  // destroyed while still joinable would end the process.
  void join() {
    for (auto& w : workers)
      w.join();
    workers.clear();
  }
  ~PageCommands() { join(); }
};

// Runs the shell's loop on this thread while `scenario` runs on another; the scenario
// ends the loop with exit(). A stuck scenario is cut off by a time limit.
int run_with(AppShell& shell, const std::function<void()>& scenario) {
  // A failed ASSERT inside the scenario leaves just the scenario's lambda, so exit(0) still
  // follows and the loop ends. The exit code can thus be 0 although a step failed, and tests check
  // the number of reports again before they index into them.
  std::thread t([&] {
    scenario();
    shell.exit(0);
  });
  // The guard sleeps 600 times 50 ms, about 30 seconds, then ends the loop with 99 so that a
  // time-out can be told from a normal end. Setting the flag after run() lets it finish within one
  // sleep instead of the whole limit.
  std::atomic<bool> over{false};
  std::thread guard([&] {
    for (int i = 0; i < 600 && !over; ++i)
      std::this_thread::sleep_for(50ms);
    if (!over) shell.exit(99);
  });
  const int code = shell.run();
  over = true;
  // Both threads hold references to the shell and to locals of this function, so they are joined
  // before it returns.
  t.join();
  guard.join();
  return code;
}

TEST_F(AppShellTest, BridgeCarriesCommandsRepliesAndEventsThroughTheWebView) {
  PageCommands commands;
  Reports& reports = commands.reports;
  AppShellOptions options = commands.options();
  bool set_up = false;
  options.setup = [&](AppShell&) -> std::expected<void, std::string> {
    set_up = true;
    return {};
  };
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  const std::thread::id main_thread = std::this_thread::get_id();

  const int code = run_with(**shell, [&] {
    // The first report doubles as the sign that the page has loaded and that its listeners are in
    // place; an event sent before it could find no one listening.
    ASSERT_TRUE(testing::eventually([&] { return reports.count() >= 1; }, 20s));
    // An event from a thread of our own reaches the page's listener.
    json::Object ping;
    ping.set("seq", json::Value(1));
    EmitEvent emit = (*shell)->emitter();
    // The join waits until emit() has returned, not until the page has the event; that is what the
    // wait for the second report is for.
    std::thread([&] { emit("ping", json::Value(ping)); }).join();
    (*shell)->emit("not_listened", json::Value("ignored"));
    ASSERT_TRUE(testing::eventually([&] { return reports.count() >= 2; }, 10s));
    // A payload with its own text reaches the page as written: its keys in that order,
    // and a key that a script would take for something else kept as a key.
    const std::string text = R"({"z":1,"__proto__":{"x":2},"a":[true,{"y":null,"b":"\"q\""}]})";
    // The parsed value and its source text go together, so the payload can keep the text's key
    // order, where "z" stands before "a".
    emit("ordered", json::Written::with_text(*json::parse(text), text));
    ASSERT_TRUE(testing::eventually([&] { return reports.count() >= 3; }, 10s));
    emit("ordered", json::Written::record(HotkeyStatus{true, 7, std::nullopt, "bad key"}));
    ASSERT_TRUE(testing::eventually([&] { return reports.count() >= 4; }, 10s));
  });
  EXPECT_EQ(code, 0);
  commands.join();
  EXPECT_TRUE(set_up);
  ASSERT_GE(reports.count(), 2u);

  const json::Value seen = reports.at(0);
  // The page sent word, n, list; the sorted order in the answer comes from the parsed value being
  // written again.
  EXPECT_EQ(json::write(*seen.find("echo")),
            R"({"ok":{"list":[1,null,"two"],"n":3,"word":"kestrel"}})");
  EXPECT_EQ(json::write(*seen.find("fail")), R"({"err":"the fail command failed"})");
  EXPECT_EQ(json::write(*seen.find("unknown")), R"({"err":"Command Echo not found"})");
  EXPECT_EQ(json::write(*seen.find("worker")), R"({"ok":{"doubled":42}})");
  EXPECT_EQ(json::write(*seen.find("dropped")), R"({"err":"the command ended without an answer"})");
  EXPECT_EQ(json::write(*seen.find("no_args")), R"({"ok":{}})");
  // A call past the API's body limit, one that does not parse and a huge unknown name
  // are each answered for what they are, echoing no more than a short start.
  EXPECT_TRUE(seen.find("not_json")
                  ->find("err")
                  ->as_string()
                  .starts_with("a command call is not valid JSON: "))
      << json::write(*seen.find("not_json"));
  EXPECT_EQ(json::write(*seen.find("too_large")),
            R"x({"err":"a command call is too large (more than 2097152 bytes)"})x");
  // Of the 200000 characters of the name, 100 come back, followed by an ellipsis.
  EXPECT_EQ(seen.find("long_name")->find("err")->as_string(),
            "Command " + std::string(100, 'y') + "\u2026 not found");
  // The policy admits the local API only on its own port.
  EXPECT_EQ(seen.find("fetch")->as_string(), "blocked");
  // A fetch to that port could also fail because nothing listens there. The violated directive
  // proves that the policy stopped it.
  EXPECT_EQ(seen.find("violation")->as_string(), "connect-src");
  EXPECT_EQ(seen.find("unlisten")->as_string(), "function");
  EXPECT_EQ(json::write(reports.at(1)), R"({"event":{"seq":1}})");
  ASSERT_GE(reports.count(), 4u);
  // The page turns the payload into text again with JSON.stringify. In a script's object literal,
  // "__proto__": {...} would set the prototype and be missing from this text, so its presence
  // shows that it arrived as an ordinary key.
  EXPECT_EQ(reports.at(2).find("text")->as_string(),
            R"({"z":1,"__proto__":{"x":2},"a":[true,{"y":null,"b":"\"q\""}]})");
  // The record's fields come in a fixed order, not sorted, and the empty optional is written as
  // null rather than left out.
  EXPECT_EQ(reports.at(3).find("text")->as_string(),
            R"({"running":true,"count":7,"unsupported":null,"last_error":"bad key"})");
  // Every command has to be dispatched on the thread that runs the loop, including the one
  // answered by a worker.
  for (const std::thread::id id : reports.dispatch_threads)
    EXPECT_EQ(id, main_thread);
}

// The order matters here: the tray item must be known to the watcher before the close is
// requested, or the close would end the program instead of hiding the window.
TEST_F(AppShellTest, WindowOpensCentredAtItsSizeAndClosingHidesItWhileATrayHostIsThere) {
  auto watcher = FakeTrayWatcher::start(desktop->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  PageCommands commands;
  Reports& reports = commands.reports;
  AppShellOptions options = commands.options();
  bool ended = false;
  options.on_exit = [&](AppShell&) { ended = true; };
  options.setup = [](AppShell& s) { return s.build_tray([](std::string_view) {}); };
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  AppShell& s = **shell;
  testing::TempDir dir;

  const int code = run_with(s, [&] {
    ASSERT_TRUE(testing::eventually([&] { return reports.count() >= 1; }, 20s));
    EXPECT_TRUE(on_main(s, [&] { return s.window_visible(); }));
    EXPECT_EQ(on_main(s, [&] { return s.window_size(); }), std::make_pair(1180, 760));
    // It cannot be made smaller than its minimum.
    on_main(s, [&] { s.resize_window(300, 200); });
    std::pair<int, int> shrunk;
    // A resize takes effect some time after the request, so this polls until the size is no longer
    // the old one. Its own result is not used, since the exact comparison below also fails when
    // nothing changed.
    testing::eventually(
        [&] {
          shrunk = on_main(s, [&] { return s.window_size(); });
          return shrunk != std::make_pair(1180, 760);
        },
        2s);
    EXPECT_EQ(shrunk, std::make_pair(900, 600));
    on_main(s, [&] { s.resize_window(1180, 760); });
    // The page has painted its colour in the middle of the screen, where the window is.
    bool painted = false;
    // The first report says that the script ran, not that anything was drawn, so up to 20
    // screenshots are taken with a pause of 100 ms between them.
    for (int attempt = 0; attempt < 20 && !painted; ++attempt) {
      const auto png = dir / "screen.png";
      ASSERT_TRUE(desktop->screenshot(png));
      GdkPixbuf* shot = gdk_pixbuf_new_from_file(png.c_str(), nullptr);
      ASSERT_NE(shot, nullptr);
      const int w = gdk_pixbuf_get_width(shot), h = gdk_pixbuf_get_height(shot);
      // Rows are rowstride bytes apart, which may be more than width times channels because of
      // padding. With a picture of 1280 x 800 and 3 channels, this is row 400, and 640 * 3 = 1920
      // bytes into it.
      const guchar* px = gdk_pixbuf_get_pixels(shot) + (h / 2) * gdk_pixbuf_get_rowstride(shot) +
                         (w / 2) * gdk_pixbuf_get_n_channels(shot);
      painted = px[0] == 0x20 && px[1] == 0xc0 && px[2] == 0x40;
      // The pixel pointer leads into the picture's own memory, so the colour is compared before
      // the reference is given up.
      g_object_unref(shot);
      if (!painted) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(painted);

    // Without this wait the shell might not yet see a tray host when the close arrives.
    ASSERT_TRUE((*watcher)->wait_item(10s));
    s.post([&] { s.request_close(); });
    // Each poll goes through the main thread, as window_visible() may not be called from the
    // scenario's thread.
    EXPECT_TRUE(
        testing::eventually([&] { return !on_main(s, [&] { return s.window_visible(); }); }, 5s));
    // The program goes on: the page still answers.
    on_main(s, [&] { s.run_script("window.__KESTRELON__.invoke('report', {after: 'hide'})"); });
    EXPECT_TRUE(testing::eventually([&] { return reports.count() >= 2; }, 5s));
    on_main(s, [&] { bring_to_front(s); });
    EXPECT_TRUE(on_main(s, [&] { return s.window_visible(); }));
  });
  commands.join();
  EXPECT_EQ(code, 0);
  // A plain bool is enough here: on_exit runs on this thread before run() returns, and the
  // scenario does not read it.
  EXPECT_TRUE(ended);
}

// With no tray host nothing could bring a hidden window back or quit: closing the window
// ends the program, as "Quit" does.
TEST_F(AppShellTest, ClosingTheWindowWithoutATrayHostEndsTheProgram) {
  // Both ways of having no host are tried: nothing on the bus at all, and a watcher that takes the
  // item but reports no host. The tray's registration succeeding is therefore not enough to hide
  // the window.
  for (const bool watcher_without_host : {false, true}) {
    SCOPED_TRACE(watcher_without_host ? "a watcher without a host" : "no watcher");
    std::unique_ptr<FakeTrayWatcher> watcher;
    if (watcher_without_host) {
      auto started = FakeTrayWatcher::start(desktop->bus_address(), false);
      ASSERT_TRUE(started) << started.error();
      watcher = std::move(*started);
    }
    PageCommands commands;
    AppShellOptions options = commands.options();
    // Atomic because the scenario polls it from its own thread while on_exit sets it on the main
    // thread.
    std::atomic<bool> ended{false};
    options.on_exit = [&](AppShell&) { ended = true; };
    options.setup = [](AppShell& s) { return s.build_tray([](std::string_view) {}); };
    auto shell = AppShell::create(std::move(options));
    ASSERT_TRUE(shell) << shell.error();
    AppShell& s = **shell;
    const int code = run_with(s, [&] {
      ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 1; }, 20s));
      // Waiting for the item makes sure that the second case tests the missing host and not a
      // registration that is still on its way.
      if (watcher) {
        ASSERT_TRUE(watcher->wait_item(10s));
      }
      s.post([&] { s.request_close(); });
      // This is the check that counts: when the scenario returns, run_with() calls exit(0), which
      // would run on_exit as well. The program has to end from the close alone, before that.
      EXPECT_TRUE(testing::eventually([&] { return ended.load(); }, 10s));
    });
    EXPECT_EQ(code, 0);
    EXPECT_TRUE(ended);
  }
}

// A flood of events from another thread: what waits for the page stays bounded, the
// main loop keeps answering, the events that arrive come in order, the latest status
// arrives, and so does the last event sent.
TEST_F(AppShellTest, EventsToThePageStayBoundedUnderAFlood) {
  PageCommands commands;
  AppShellOptions options = commands.options();
  // This replaces the default list, so "status" events overwrite one another while they wait, and
  // "flood" events are queued one by one and may be dropped.
  options.latest_only_events = {"status"};
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  AppShell& s = **shell;
  constexpr int kFlood = 100000;
  std::size_t most_waiting = 0;
  bool backlogged = false;
  auto slowest = std::chrono::steady_clock::duration::zero();
  const int code = run_with(s, [&] {
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 1; }, 20s));
    on_main(s, [&] {
      // A sequence number that is not above the last one clears "ordered", which catches both
      // duplicates and swapped events. Gaps are allowed, since the queue drops its oldest events
      // when it is full.
      s.run_script(R"JS((() => {
        const k = window.__KESTRELON__;
        const seen = { count: 0, last: -1, ordered: true, status: -1 };
        k.listen('flood', (p) => {
          seen.count++;
          if (p.seq <= seen.last) seen.ordered = false;
          seen.last = p.seq;
        });
        k.listen('status', (p) => { seen.status = p.seq; });
        k.listen('done', () => { k.invoke('report', seen); });
      })())JS");
    });
    EmitEvent emit = s.emitter();
    std::atomic<bool> flooding{true};
    // Sends 200000 events in pairs, with numbers from 0 to 99999. The first of each pair copies
    // the object because the second still needs it and then moves it.
    std::thread flood([&] {
      for (int i = 0; i < kFlood; ++i) {
        json::Object seq;
        seq.set("seq", json::Value(i));
        emit("flood", json::Value(seq));
        emit("status", json::Value(std::move(seq)));
      }
      flooding = false;
    });
    auto backlog = s.backlog_probe();
    // The main thread is held until the flood has backed the queue up: a fast machine's
    // main thread would otherwise drain it before it ever reached the bound.
    backlogged = on_main(s, [&] { return testing::eventually(backlog, 10s); });
    // Samples the queue while the flood goes on, with a cap on the rounds. The empty task measures
    // how long the main loop takes to get round to new work.
    for (int i = 0; i < 100000 && flooding; ++i) {
      most_waiting = std::max(most_waiting, s.events_waiting());
      backlogged = backlogged || backlog();
      const auto asked = std::chrono::steady_clock::now();
      on_main(s, [] {});
      slowest = std::max(slowest, std::chrono::steady_clock::now() - asked);
    }
    // Joining first makes "done" the last event sent. As the oldest are dropped, it survives a
    // full queue, and the page reports after the last flood and status events.
    flood.join();
    emit("done", json::Value());
    EXPECT_TRUE(testing::eventually([&] { return commands.reports.count() >= 2; }, 20s));
  });
  EXPECT_EQ(code, 0);
  EXPECT_LE(most_waiting, kPageEventsMax);
  EXPECT_TRUE(backlogged);
  EXPECT_LT(slowest, 2s);
  ASSERT_GE(commands.reports.count(), 2u);
  const json::Value seen = commands.reports.at(1);
  const std::string last = std::to_string(kFlood - 1);
  // How many events got through depends on the machine, so the reported count is put into the
  // expected text and the other fields are compared exactly: last and status must both be 99999.
  EXPECT_EQ(json::write(seen), R"({"count":)" + json::write(*seen.find("count")) + R"(,"last":)" +
                                   last + R"(,"ordered":true,"status":)" + last + "}");
  EXPECT_NE(json::write(*seen.find("count")), "0");
}

TEST_F(AppShellTest, TrayMenuIsReadAndClickedByTheHost) {
  auto watcher = FakeTrayWatcher::start(desktop->bus_address());
  ASSERT_TRUE(watcher) << watcher.error();
  std::mutex mutex;
  std::vector<std::string> clicked;
  AppShellOptions options;
  options.app_id = next_app_id();
  options.page = test_page();
  options.show_window = false;
  AppShell* self = nullptr;
  options.setup = [&](AppShell& s) {
    self = &s;
    // The handler runs in the shell while the scenario waits for its entries, so the list is
    // guarded. It records the id and does nothing else: "quit" does not end the program here,
    // run_with() does.
    return s.build_tray([&](std::string_view id) {
      std::lock_guard lock(mutex);
      clicked.emplace_back(id);
    });
  };
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();

  const int code = run_with(**shell, [&] {
    auto item = (*watcher)->wait_item(10s);
    ASSERT_TRUE(item);
    EXPECT_EQ((*watcher)->item_text(*item, "Title").value_or(""), "Kestrelon");
    std::vector<FakeTrayWatcher::MenuEntry> entries;
    // The menu may not be readable as soon as the item appears, so it is asked for until it has
    // three entries; a failed read keeps the entries of the last good one.
    ASSERT_TRUE(testing::eventually(
        [&] {
          auto m = (*watcher)->menu(*item);
          if (m) entries = *m;
          return entries.size() == 3;
        },
        5s));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].label, "Show Kestrelon");
    EXPECT_EQ(entries[1].label, "Mute for 5 minutes");
    EXPECT_EQ(entries[2].label, "Quit");
    for (const auto& e : entries)
      EXPECT_TRUE(e.enabled && e.visible) << e.label;
    // A click names the id that the menu itself gave for the entry, not its position.
    ASSERT_TRUE((*watcher)->click(*item, entries[1].id));
    ASSERT_TRUE((*watcher)->click(*item, entries[2].id));
    ASSERT_TRUE(testing::eventually([&] {
      std::lock_guard lock(mutex);
      return clicked.size() == 2;
    }));
  });
  EXPECT_EQ(code, 0);
  // Read without the lock, as the scenario's thread has been joined and the loop has ended. The
  // order proves that each label leads to its own id.
  EXPECT_EQ(clicked, (std::vector<std::string>{"mute", "quit"}));
}

TEST_F(AppShellTest, PageOpensWebLinksAndFilesInsideItsFoldersOnly) {
  // A stand-in for the desktop's default handler of folders and web links, which notes
  // what it was asked to open.
  testing::TempDir dir;
  const std::filesystem::path opened = dir / "opened.txt";
  const std::filesystem::path script = dir / "opener.sh";
  // Appends its first argument as one line, so several openings in one test add up in the same
  // file.
  testing::write_file(script, "#!/bin/sh\necho \"$1\" >> '" + opened.string() + "'\n");
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  const std::filesystem::path home = desktop->home();
  // Registered for folders and for https links; %u hands the script one address or path per start.
  // The mimeapps.list below makes it the default for both.
  testing::write_file(home / ".local/share/applications/kestrelon-test-opener.desktop",
                      "[Desktop Entry]\nType=Application\nName=Opener\nNoDisplay=true\n"
                      "MimeType=inode/directory;x-scheme-handler/https;\nExec=" +
                          script.string() + " %u\n");
  testing::write_file(home / ".config/mimeapps.list",
                      "[Default Applications]\ninode/directory=kestrelon-test-opener.desktop\n"
                      "x-scheme-handler/https=kestrelon-test-opener.desktop\n");
  const std::filesystem::path clips = dir / "clips";
  std::filesystem::create_directories(clips / "one");

  PageCommands commands;
  AppShellOptions options = commands.options();
  options.open_roots = [clips] { return std::vector<std::filesystem::path>{clips}; };
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  AppShell& s = **shell;
  const int code = run_with(s, [&] {
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 1; }, 20s));
    // "CLIPS/../.." begins with the permitted folder but resolves to a place above it:
    // /tmp/t/clips/../.. is /tmp. A comparison of the beginning of the text would let it through,
    // so it has to be refused after resolving.
    std::string js = R"JS((async () => {
      const k = window.__KESTRELON__;
      const seen = {};
      const settle = async (name, p) => {
        try { seen[name] = { ok: await p }; } catch (e) { seen[name] = { err: e }; }
      };
      await settle('file_url', k.openUrl('file:///etc/passwd'));
      await settle('js_url', k.openUrl('javascript:alert(1)'));
      await settle('outside', k.openPath('/etc'));
      await settle('escape', k.openPath('CLIPS/../..'));
      await settle('reveal_outside', k.revealItemInDir('/etc/passwd'));
      await settle('inside', k.openPath('CLIPS/one'));
      await settle('web', k.openUrl('https://kestrelon.app/partners'));
      await settle('version', k.version());
      await k.invoke('report', seen);
    })())JS";
    // Each round searches from the start again and ends when no mark is left, which needs a folder
    // path that does not itself contain "CLIPS" in capitals. The 5 is the length of the mark.
    for (std::size_t at = js.find("CLIPS"); at != std::string::npos; at = js.find("CLIPS"))
      js.replace(at, 5, clips.string());
    on_main(s, [&] { s.run_script(js); });
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 2; }, 10s));
    // The opener is a separate process, so the page may have its answer before the line is in the
    // file.
    EXPECT_TRUE(testing::eventually(
        [&] { return testing::read_file(opened).find("partners") != std::string::npos; }, 10s));
  });
  EXPECT_EQ(code, 0);
  const json::Value seen = commands.reports.at(1);
  for (const char* refused : {"file_url", "js_url", "outside", "escape", "reveal_outside"})
    EXPECT_NE(seen.find(refused)->find("err"), nullptr) << refused;
  EXPECT_EQ(json::write(*seen.find("inside")), R"({"ok":null})");
  EXPECT_EQ(json::write(*seen.find("web")), R"({"ok":null})");
  EXPECT_EQ(json::write(*seen.find("version")), R"({"ok":"0.1.11"})");
  const std::string asked = testing::read_file(opened);
  EXPECT_NE(asked.find((clips / "one").string()), std::string::npos) << asked;
  EXPECT_NE(asked.find("https://kestrelon.app/partners"), std::string::npos) << asked;
}

// The page's updater through the real bridge: a check against a loopback feed, the
// download's progress as events in the page, a package signed by the test's key installed,
// then one whose signature fails refused with a text the page maps to its signature text.
TEST_F(AppShellTest, PageChecksDownloadsVerifiesAndInstallsAnUpdate) {
  testing::TempDir dir;
  const std::filesystem::path install = dir / "opt" / "kestrelon";
  testing::write_file(install / "kestrelon-desktop", "old");
  testing::write_file(install / ".kestrelon-release", "0.1.11\n");
  const std::filesystem::path release = dir / "release";
  testing::write_file(release / "kestrelon-desktop", "new");
  std::filesystem::permissions(release / "kestrelon-desktop", std::filesystem::perms::owner_all);
  testing::write_file(release / ".kestrelon-release", "0.2.0\n");
  // Packing "." from inside the release folder puts the files at the top of the archive, without a
  // "release" folder around them.
  ChildProgram tar;
  tar.program = "tar";
  tar.args = {"-czf", (dir / "pkg.tar.gz").string(), "-C", release.string(), "."};
  auto made = run_child(tar);
  ASSERT_TRUE(made && made->success());
  const std::string package = testing::read_file(dir / "pkg.tar.gz");

  // The updater is given this signer's public key. The stranger signs just as correctly but with
  // another key, so its signature must be refused.
  testing::MinisignSigner signer;
  const testing::MinisignSigner stranger;
  testing::FakeServer server;
  std::mutex mutex;
  const std::string_view comment = "version:0.2.0 platform:linux-test";
  std::string signature = signer.sign(package, comment);
  // The feed is put together anew for each request, so a signature exchanged between the two
  // rounds is seen by the next check. The mutex covers that exchange.
  server.on_http("GET", "/latest.json", [&](const testing::RecordedRequest&) {
    std::lock_guard lock(mutex);
    json::Object pkg;
    pkg.set("url", server.base_url() + "/pkg.tar.gz");
    pkg.set("signature", signature);
    json::Object packages;
    packages.set("linux-test", std::move(pkg));
    json::Object feed;
    feed.set("version", "0.2.0");
    feed.set("date", "2026-12-01T10:00:00Z");
    feed.set("notes", "Faster lines.");
    feed.set("packages", std::move(packages));
    return testing::FakeReply::text(200, json::write(json::Value(std::move(feed))));
  });
  server.on_http("GET", "/pkg.tar.gz", [&](const testing::RecordedRequest&) {
    return testing::FakeReply::text(200, package, "application/gzip");
  });

  testing::Runtime runtime;
  // The platform has to equal the key under "packages" in the feed, or the updater would find no
  // package for itself.
  UpdaterOptions uo;
  uo.feed_url = server.base_url() + "/latest.json";
  uo.public_key = signer.public_key_config();
  uo.current_version = std::string(kProductVersion);
  uo.platform = "linux-test";
  uo.install_dir = install;
  uo.blocking = std::make_shared<BlockingPool>(1);
  auto updater = std::make_shared<Updater>(std::move(uo));

  PageCommands commands;
  AppShellOptions options = commands.options();
  // The shell's emitter exists only once the shell does; events wait for it.
  std::shared_ptr<EmitEvent> emit = std::make_shared<EmitEvent>();
  options.updates = update_operations(runtime.io.get_executor(), updater,
                                      [emit](std::string_view event, json::Written payload) {
                                        // The operations are needed to create the shell, and the
                                        // emitter comes from the shell. The shared, at first empty
                                        // function breaks that circle; testing it avoids calling
                                        // an empty std::function, which throws.
                                        if (*emit) (*emit)(event, std::move(payload));
                                      });
  auto shell = AppShell::create(std::move(options));
  ASSERT_TRUE(shell) << shell.error();
  AppShell& s = **shell;
  *emit = s.emitter();
  const std::string js = R"JS((async () => {
      const k = window.__KESTRELON__;
      const seen = { events: [] };
      const settle = async (name, p) => {
        try { seen[name] = { ok: await p }; } catch (e) { seen[name] = { err: e }; }
      };
      const stop = await k.listen('kestrelon://update-progress', (e) => seen.events.push(e.event));
      await settle('check', k.updateCheck(15000));
      await settle('install', k.updateInstall('0.2.0'));
      await settle('again', k.updateInstall('0.2.0'));
      stop();
      await k.invoke('report', seen);
    })())JS";
  const int code = run_with(s, [&] {
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 1; }, 20s));
    on_main(s, [&] { s.run_script(js); });
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 2; }, 20s));
    {
      // The package and the version stay the same and just the signature changes, so a refusal in
      // the second round can be traced to the signature.
      std::lock_guard lock(mutex);
      signature = stranger.sign(package, comment);
    }
    on_main(s, [&] { s.run_script(js); });
    ASSERT_TRUE(testing::eventually([&] { return commands.reports.count() >= 3; }, 20s));
  });
  EXPECT_EQ(code, 0);
  ASSERT_GE(commands.reports.count(), 3u);

  const json::Value good = commands.reports.at(1);
  // The feed's "notes" reach the page under the name "body".
  EXPECT_EQ(json::write(*good.find("check")),
            R"({"ok":{"body":"Faster lines.","date":"2026-12-01T10:00:00Z","version":"0.2.0"}})");
  EXPECT_EQ(json::write(*good.find("install")), R"({"ok":null})");
  const json::Array& events = good.find("events")->as_array();
  // The number of progress events is not fixed, so the test pins the first two and the last and
  // accepts more in between.
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front().as_string(), "Started");
  EXPECT_EQ(events[1].as_string(), "Progress");
  EXPECT_EQ(events.back().as_string(), "Finished");
  // Once installed, the release needs a new check before it is installed again.
  EXPECT_NE(good.find("again")->find("err"), nullptr);
  EXPECT_EQ(testing::read_file(install / "kestrelon-desktop"), "new");

  const json::Value bad = commands.reports.at(2);
  const json::Value* err = bad.find("install")->find("err");
  ASSERT_NE(err, nullptr) << json::write(bad);
  EXPECT_NE(err->as_string().find("signature"), std::string::npos) << err->as_string();
  EXPECT_EQ(testing::read_file(install / "kestrelon-desktop"), "new");
}

}  // namespace
}  // namespace kestrelon::desktop
