// The built page in the real program's window: the probe program shows the page built into
// it, under its content-security policy, with one more same-origin script that reads the
// page's DOM and clicks its controls as a streamer would, and reports what it saw. The
// session view draws the first status, a setting chosen on the page reaches the local
// API, and a trigger posted to the local API shows in the activity feed; on a private
// sound server, the audio view lists its devices and the microphone meter shows what the
// microphone hears. On a session bus without a keyring, a key typed in Settings is refused
// with words that say what to do; a keyring that is stopped or locked neither holds the
// window nor makes a stored key look absent (the key rows say which it is); on a port other
// than the usual one, a real key press reaches the program through its hotkey daemon and
// every text that names the API's address names that port.
//
// With KESTRELON_SMOKE_SCREENSHOTS naming a folder, the screen is saved there at each
// step (PNG files) for a person to look at.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/types.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <gio/gio.h>

#include "desktop/desktop_test_support.hpp"
#include "desktop/embedded_page.hpp"
#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/loopback_http.hpp"
#include "testing/outside_component.hpp"
#include "testing/piped_program.hpp"
#include "testing/probe_program.hpp"
#include "testing/pulse_server.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Helpers every smoke script starts with (after testing::kProbePrelude): policy violations
// and script errors are collected from the start, and `until` waits (bounded) for a
// condition of the page.
constexpr std::string_view kPrelude = R"JS(
const violations = [];
const errors = [];
document.addEventListener('securitypolicyviolation', (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
window.addEventListener('error', (e) => errors.push(String(e.message)));
const until = (test, ms) => new Promise((resolve) => {
  const end = performance.now() + ms;
  const tick = () => {
    let v = null;
    try { v = test(); } catch { v = null; }
    if (v || performance.now() > end) resolve(v || null); else setTimeout(tick, 20);
  };
  tick();
});
const $ = (sel) => document.querySelector(sel);
const text = (sel) => $(sel)?.textContent ?? null;
const report = (out) => k.invoke('probe_report', { ...out, violations, errors });
// Runs the script's body; an exception is reported rather than leaving the test waiting.
const run = (body) => body().catch((e) => report({ thrown: String(e?.stack ?? e) }));
const byText = (sel, words) => [...document.querySelectorAll(sel)].find((e) => e.textContent.includes(words));
// The status card once it names the persona of a status (it shows '—' before one came).
const statusShown = () => {
  const card = $('[data-testid="status-card"]');
  return card && $('[data-testid="now-narrating"]') && card.children[1].textContent !== '—' ? card : null;
};
)JS";

constexpr std::string_view kSessionScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 20000));
  out.card = text('[data-testid="status-card"]');
  out.narrating = text('[data-testid="now-narrating"]');
  out.live = text('[data-testid="live-header"]');
  out.background = getComputedStyle(document.body).backgroundColor;
  const status = await k.invoke('get_status', {});
  const content = await k.invoke('get_content', {});
  const name = (id) => content.personas.find((p) => p.id === id)?.name ?? null;
  out.expected_name = name(status.persona_id);
  out.expected_lines = `${status.lines_spoken} lines`;

  // The persona picked in its list, and the family-safe box clicked.
  const select = $('select[aria-label="Persona"]');
  const other = [...select.options].map((o) => o.value).find((v) => v !== select.value);
  out.chosen = other;
  out.chosen_name = name(other);
  select.value = other;
  select.dispatchEvent(new Event('change', { bubbles: true }));
  const box = byText('label', 'Family-stream safe').querySelector('input');
  out.family_before = box.checked;
  box.click();
  // The card follows the session's status, which the page reads again after the change.
  out.card_followed = !!(await until(() => statusShown()?.children[1].textContent === out.chosen_name, 10000));
  out.family_after = box.checked;
  await report(out);

  // The test posts a trigger to the local API now; the feed shows its entry.
  const row = await until(() => [...document.querySelectorAll('[data-testid="feed"] .feed-row')]
    .find((r) => r.textContent.includes('Smoke test moment')), 20000);
  await report({ row: row?.textContent ?? null, kind: row?.dataset.kind ?? null });
});
)JS";

// Whether the program embeds the page's build output rather than the stand-in page.
bool page_is_built() {
  for (const EmbeddedPageFile& f : embedded_page_files())
    if (f.name.ends_with(".js") && f.name.find("placeholder") != std::string_view::npos)
      return false;
  return true;
}

std::string str(const json::Value* v) {
  if (v == nullptr) return "(missing)";
  return v->is_string() ? v->as_string() : json::write(*v);
}
std::string strv(const json::Value& v) {
  return str(&v);
}

void screenshot(const std::string& name) {
  if (const char* dir = std::getenv("KESTRELON_SMOKE_SCREENSHOTS"))
    (void)test_desktop().screenshot(std::filesystem::path(dir) / (name + ".png"));
}

TEST(PageSmoke, SessionViewShowsTheStatusTakesASettingAndFeedsATrigger) {
  ASSERT_TRUE(page_is_built())
      << "the program embeds the stand-in page (configured with KESTRELON_PLACEHOLDER_PAGE)";
  auto probe = testing::ProbeProgram::start(
      test_desktop(), {.program = KESTRELON_BRIDGE_PROBE,
                       .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                       .script = std::string(testing::kProbePrelude) + std::string(kPrelude) +
                                 std::string(kSessionScript),
                       .with_page = true,
                       .env = {}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  ASSERT_TRUE(p.wait_port(30s)) << p.output();

  auto first = p.next_report(40s);
  ASSERT_TRUE(first) << p.output();
  const json::Value& r = *first;
  SCOPED_TRACE(json::write(r));
  ASSERT_EQ(r.find("thrown"), nullptr);
  EXPECT_EQ(str(r.find("violations")), "[]");
  EXPECT_EQ(str(r.find("errors")), "[]");
  ASSERT_EQ(str(r.find("shown")), "true");
  // The page's stylesheet applies: the ground is its dark colour, not the default.
  EXPECT_NE(str(r.find("background")), "rgba(0, 0, 0, 0)");
  EXPECT_NE(str(r.find("background")), "rgb(255, 255, 255)");
  const std::string card = str(r.find("card"));
  EXPECT_NE(card.find(str(r.find("expected_name"))), std::string::npos) << card;
  EXPECT_NE(card.find(str(r.find("expected_lines"))), std::string::npos) << card;
  EXPECT_NE(str(r.find("narrating")).find("Now narrating" + str(r.find("expected_name"))),
            std::string::npos);
  // No sound server here: the session has no output.
  EXPECT_EQ(str(r.find("live")), "no output");

  // The setting changed on the page is what the local API reports.
  const std::string chosen = str(r.find("chosen"));
  EXPECT_EQ(str(r.find("card_followed")), "true");
  const bool family = str(r.find("family_after")) == "true";
  ASSERT_EQ(str(r.find("family_before")), family ? "false" : "true");
  std::string config;
  EXPECT_TRUE(testing::eventually(
      [&] {
        config = p.api("GET", "/config").body;
        return config.find("\"persona_id\":\"" + chosen + "\"") != std::string::npos &&
               config.find(std::string("\"family_safe\":") + (family ? "true" : "false")) !=
                   std::string::npos;
      },
      10s))
      << config;
  const std::string status = p.api("GET", "/status").body;
  EXPECT_NE(status.find("\"persona_id\":\"" + chosen + "\""), std::string::npos) << status;

  const testing::HttpReply posted =
      p.api("POST", "/trigger", R"({"event":"custom","context":"Smoke test moment 7"})");
  EXPECT_EQ(posted.status, 200u) << posted.body;
  auto second = p.next_report(30s);
  ASSERT_TRUE(second) << p.output();
  ASSERT_EQ(second->find("thrown"), nullptr) << json::write(*second);
  EXPECT_EQ(str(second->find("kind")), "trigger") << json::write(*second);
  EXPECT_NE(str(second->find("row")).find("Smoke test moment 7"), std::string::npos);
  EXPECT_EQ(str(second->find("violations")), "[]");
  screenshot("session");

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

constexpr std::string_view kAudioScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 20000));
  byText('.nav-item', 'Audio').click();
  const options = (label) => [...($(`select[aria-label="${label}"]`)?.options ?? [])].map((o) => o.textContent);
  // The lists come from get_devices, read at boot; the output's line from the status.
  out.listed = !!(await until(() => options('Output device').length > 1 && options('Input device').length > 1
    && $('[data-testid="output-status"]'), 15000));
  out.output = options('Output device');
  out.input = options('Input device');
  out.output_status = text('[data-testid="output-status"]');
  byText('label', 'Listen for callouts').querySelector('input').click();
  // The meter follows the status poll: the microphone's name, then its level.
  const level = () => parseFloat($('[data-testid="mic-level"]')?.style.width ?? '0');
  out.heard = !!(await until(() => level() > 50, 20000));
  out.meter = text('[data-testid="mic-meter"]');
  out.level = level();
  await report(out);
});
)JS";

TEST(PageSmoke, AudioViewListsTheSoundServersDevicesAndMetersTheMicrophone) {
  ASSERT_TRUE(page_is_built())
      << "the program embeds the stand-in page (configured with KESTRELON_PLACEHOLDER_PAGE)";
  // The server sets PULSE_SERVER here; the other tests of this program run without one.
  testing::ScopedEnv keep("PULSE_SERVER", std::getenv("PULSE_SERVER"));
  auto pulse = testing::PulseServer::start(
      {.sinks = {{"speaker", "TestSpeaker", 48000, 2}}, .default_sink = "speaker"});
  ASSERT_TRUE(pulse) << pulse.error();
  // A microphone that always hears a 440 Hz tone.
  ASSERT_TRUE(
      (*pulse)->pactl({"load-module", "module-sine-source", "source_name=virtmic", "rate=48000",
                       "frequency=440", "source_properties=device.description=TestMic"}));
  ASSERT_TRUE((*pulse)->pactl({"set-default-source", "virtmic"}));

  auto probe = testing::ProbeProgram::start(
      test_desktop(), {.program = KESTRELON_BRIDGE_PROBE,
                       .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                       .script = std::string(testing::kProbePrelude) + std::string(kPrelude) +
                                 std::string(kAudioScript),
                       .with_page = true,
                       .env = {{"PULSE_SERVER", (*pulse)->address()}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  auto report = p.next_report(60s);
  ASSERT_TRUE(report) << p.output();
  const json::Value& r = *report;
  SCOPED_TRACE(json::write(r));
  screenshot("audio");
  ASSERT_EQ(r.find("thrown"), nullptr);
  EXPECT_EQ(str(r.find("violations")), "[]");
  EXPECT_EQ(str(r.find("errors")), "[]");
  ASSERT_EQ(str(r.find("listed")), "true");
  // The server's friendly names, formats and defaults, and the monitor of the speaker.
  EXPECT_EQ(str(r.find("output")),
            R"(["System default","TestSpeaker · 48000 Hz · 2ch · default"])");
  EXPECT_EQ(
      str(r.find("input")),
      R"(["System default","Monitor of TestSpeaker · 48000 Hz","TestMic · 48000 Hz · default"])");
  // The session's output opened on the default device.
  EXPECT_TRUE(str(r.find("output_status")).starts_with("TestSpeaker48000 Hz2 ch"));
  // The tone is well above the meter's middle (-30 dB).
  EXPECT_EQ(str(r.find("heard")), "true");
  EXPECT_TRUE(str(r.find("meter")).starts_with("●TestMic")) << str(r.find("meter"));

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

constexpr std::string_view kKeyringSilent =
    "The keyring did not answer \u2014 this key may be stored. Start or unlock the keyring, then "
    "Retry";

// A key typed into Settings and saved, as a person would, on a session bus without a
// keyring.
constexpr std::string_view kKeyScript = R"JS(
const type = (el, value) => {
  Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(el, value);
  el.dispatchEvent(new Event('input', { bubbles: true }));
};
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 30000));
  byText('.nav-item', 'Settings').click();
  const field = await until(() => $('input[aria-label="Anthropic key"]'), 20000);
  type(field, 'sk-ant-typed-0123456789');
  $('[data-key="anthropic"] button').click();
  const error = await until(() => $('[data-key="anthropic"] [data-testid="key-error"]'), 30000);
  out.error = error?.textContent ?? null;
  out.typed = field.value;
  await report(out);
});
)JS";

TEST(PageSmoke, WithoutAKeyringAKeyIsRefusedWithWordsThatSayWhatToDo) {
  if (!page_is_built()) KESTRELON_MISSING_COMPONENT("the page was not built before configuring");
  // A desktop of its own: X and a session bus, but no keyring on it, not even one the bus
  // would start on demand (which may take longer to answer than the keyring's limit, and
  // then the row rightly offers no field).
  auto desktop = testing::DesktopSession::start({.keyring = false, .services_on_demand = false});
  ASSERT_TRUE(desktop) << desktop.error();
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kPrelude) +
                            std::string(kKeyScript),
                  .with_page = true,
                  .env = {}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  auto report = p.next_report(180s);
  ASSERT_TRUE(report) << p.output();
  const json::Value& r = *report;
  SCOPED_TRACE(json::write(r));
  ASSERT_EQ(r.find("thrown"), nullptr);

  // The row says that nothing was stored, the keyring's own words, and the two ways out.
  const std::string error = strv(testing::report_at(r, {"error"}));
  EXPECT_TRUE(error.starts_with("The key was not saved: the keyring ")) << error;
  EXPECT_NE(error.find("Secret Service"), std::string::npos) << error;
  EXPECT_NE(error.find("gnome-keyring-daemon --unlock"), std::string::npos) << error;
  EXPECT_NE(error.find("or set ANTHROPIC_API_KEY before starting Kestrelon"), std::string::npos)
      << error;
  // The typed key stays for another try.
  EXPECT_EQ(strv(testing::report_at(r, {"typed"})), "sk-ant-typed-0123456789");

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// Runs a program of the desktop's own to its end; its standard output.
std::string run_on(const testing::DesktopSession& desktop, const std::vector<std::string>& argv,
                   std::string_view input = {}) {
  auto tool = testing::PipedProgram::start(argv, desktop.env());
  EXPECT_TRUE(tool) << tool.error();
  if (!tool) return {};
  if (!input.empty()) (*tool)->write_stdin(input);
  (*tool)->close_stdin();
  std::string out;
  while (auto line = (*tool)->next_line())
    out += *line + "\n";
  EXPECT_EQ((*tool)->wait(), 0) << (*tool)->err();
  return out;
}

// Stores a key in the desktop's keyring the way an earlier version of the program did.
void store_by_hand(const testing::DesktopSession& desktop, std::string_view user,
                   std::string_view secret) {
  run_on(desktop,
         {"secret-tool", "store", "--label=Kestrelon: " + std::string(user), "service",
          "com.fernhollow.kestrelon", "username", std::string(user)},
         secret);
}

// Helpers of the keyring scripts: the Anthropic row's state text, and the time a
// main-thread command takes to be answered.
constexpr std::string_view kKeyringPrelude = R"JS(
const row = () => $('[data-key="anthropic"]');
const rowState = () => row()?.querySelector('[data-testid="keyring-state"]')?.textContent ?? null;
const button = (words) => byText('[data-key="anthropic"] button', words);
const answered = async () => {
  const t = performance.now();
  await k.invoke('get_status', {});
  return performance.now() - t;
};
// Presses Retry whenever it can be pressed (with `retry` false, never) until the row shows
// the stored key; reports the preview it shows.
const reportOnceStored = async (retry = true) => {
  const stored = await until(() => {
    const b = button('Retry');
    if (retry && b && !b.disabled) b.click();
    return row()?.textContent.includes('sk-ant\u2026') ? row() : null;
  }, 30000);
  await report({ stored: stored?.querySelector('.mono')?.textContent ?? null });
};
// A click on a view's entry in the sidebar until its heading shows, in milliseconds.
const switched = async (view) => {
  const t = performance.now();
  byText('.nav-item', view).click();
  await until(() => [...document.querySelectorAll('h1')].find((h) => h.textContent === view), 5000);
  return performance.now() - t;
};
)JS";

// The keyring stops answering: the window still comes up and answers at once, Retry waits
// for the keyring without holding the window, and once the keyring resumes the row shows
// the key by itself.
constexpr std::string_view kStoppedKeyringScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 30000));
  await report(out);
  await switched('Settings');
  out.state = (await until(rowState, 10000)) ? rowState() : null;
  out.fields = row()?.querySelectorAll('input').length ?? -1;
  // Retry asks the stopped keyring again, and so does a second reading: while they wait,
  // clicks and commands are answered.
  button('Retry').click();
  const started = performance.now();
  let waited = null;
  const pending = settle(k.invoke('get_key_status', { refresh: true })).then((r) => {
    waited = performance.now() - started;
    return r;
  });
  const slowest = { click: 0, command: 0 };
  while (waited === null && performance.now() - started < 15000) {
    slowest.command = Math.max(slowest.command, await answered());
    slowest.click = Math.max(slowest.click, await switched('Personas'));
    slowest.click = Math.max(slowest.click, await switched('Settings'));
  }
  out.slowest = slowest;
  out.read_answered = !!(await pending).ok;
  out.read_waited = waited;
  out.state_after = (await until(() => button('Retry') && !button('Retry').disabled, 10000))
    ? rowState()
    : null;
  await report(out);
  // The test resumes the keyring now; the row shows the key as stored with no Retry.
  await reportOnceStored(false);
});
)JS";

TEST(PageSmoke, AStoppedKeyringNeitherHoldsTheWindowNorHidesAStoredKey) {
  if (!page_is_built()) KESTRELON_MISSING_COMPONENT("the page was not built before configuring");
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  store_by_hand(**desktop, "anthropic_api_key", "sk-ant-stored-0123456789");
  const pid_t keyring = (*desktop)->keyring_pid();
  ASSERT_GT(keyring, 0);
  // As after a suspend: the keyring owns its name on the bus but answers nothing.
  testing::StoppedProcess stopped(keyring);
  ASSERT_TRUE(stopped.stopped());

  const auto started = std::chrono::steady_clock::now();
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kPrelude) +
                            std::string(kKeyringPrelude) + std::string(kStoppedKeyringScript),
                  .with_page = true,
                  .env = {{"ANTHROPIC_API_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  auto shown = p.next_report(30s);
  ASSERT_TRUE(shown) << p.output();
  const auto window_after = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(strv(testing::report_at(*shown, {"shown"})), "true");
  EXPECT_LT(window_after, 8s)
      << "window after "
      << std::chrono::duration_cast<std::chrono::milliseconds>(window_after).count() << " ms";
  std::printf("figure window_with_stopped_keyring %lld ms\n",
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(window_after).count()));

  auto waited = p.next_report(40s);
  ASSERT_TRUE(waited) << p.output();
  const json::Value& r = *waited;
  SCOPED_TRACE(json::write(r));
  ASSERT_EQ(r.find("thrown"), nullptr);
  EXPECT_EQ(strv(testing::report_at(r, {"state"})), kKeyringSilent);
  EXPECT_EQ(strv(testing::report_at(r, {"fields"})), "0");
  EXPECT_EQ(strv(testing::report_at(r, {"read_answered"})), "true");
  // The readings did wait for the keyring (its limit each), the window did not.
  EXPECT_GT(testing::report_at(r, {"read_waited"}).as_number(), 4000.0);
  EXPECT_EQ(strv(testing::report_at(r, {"state_after"})), kKeyringSilent);
  EXPECT_LT(testing::report_at(r, {"slowest", "click"}).as_number(), 1000.0);
  EXPECT_LT(testing::report_at(r, {"slowest", "command"}).as_number(), 1000.0);

  stopped.resume();
  auto stored = p.next_report(40s);
  ASSERT_TRUE(stored) << p.output();
  EXPECT_EQ(strv(testing::report_at(*stored, {"stored"})), "sk-ant\u20266789");
  EXPECT_EQ(p.stop(20s), 0) << p.output();
  // Each wait was given up by cancelling on the thread that made the call.
  EXPECT_EQ(p.output().find("CRITICAL"), std::string::npos) << p.output();
}
// Unlocks the login keyring with its password over the keyring's own interface, as a
// desktop's login does (never through the Secret Service's prompt).
std::expected<void, std::string> unlock_login_keyring(const testing::DesktopSession& desktop,
                                                      std::string_view password) {
  GError* error = nullptr;
  auto failed = [&error](std::string_view step) {
    std::string text = std::string(step) + ": " + (error != nullptr ? error->message : "?");
    if (error != nullptr) g_error_free(error);
    return std::unexpected(text);
  };
  GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
      desktop.bus_address().c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  if (bus == nullptr) return failed("bus");
  struct Closing {
    GDBusConnection* bus;
    ~Closing() { g_object_unref(bus); }
  } closing{bus};
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")),
      G_VARIANT_TYPE("(vo)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  if (opened == nullptr) return failed("OpenSession");
  GVariant* output = nullptr;
  const char* session = nullptr;
  g_variant_get(opened, "(v&o)", &output, &session);
  GVariant* secret = g_variant_new(
      "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
      g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1),
      "text/plain");
  GVariant* unlocked = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
      "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "UnlockWithMasterPassword",
      g_variant_new("(o@(oayays))", "/org/freedesktop/secrets/collection/login", secret), nullptr,
      G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
  g_variant_unref(output);
  g_variant_unref(opened);
  if (unlocked == nullptr) return failed("UnlockWithMasterPassword");
  g_variant_unref(unlocked);
  return {};
}

// A locked login keyring holding a key: the row says it is locked, Unlock asks the
// keyring (whose prompt this desktop cannot show) and says so plainly, and once the
// keyring is unlocked from outside Retry shows the key.
constexpr std::string_view kLockedKeyringScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 30000));
  await switched('Settings');
  out.state = (await until(rowState, 10000)) ? rowState() : null;
  out.fields = row()?.querySelectorAll('input').length ?? -1;
  button('Unlock').click();
  const refused = await until(() => row()?.querySelector('[data-testid="key-error"]'), 20000);
  out.refused = refused?.textContent ?? null;
  out.state_after = rowState();
  await report(out);
  // The test unlocks the keyring now, as a desktop's login would.
  await reportOnceStored();
});
)JS";

TEST(PageSmoke, ALockedKeyringSaysSoAndItsKeyShowsOnceUnlocked) {
  if (!page_is_built()) KESTRELON_MISSING_COMPONENT("the page was not built before configuring");
  constexpr std::string_view kPassword = "kestrelon-login";
  auto desktop =
      testing::DesktopSession::start({.keyring = true, .keyring_password = std::string(kPassword)});
  ASSERT_TRUE(desktop) << desktop.error();
  const testing::DesktopSession& d = **desktop;
  store_by_hand(d, "anthropic_api_key", "sk-ant-stored-0123456789");
  run_on(d, {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
             "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
             "['/org/freedesktop/secrets/collection/login']"});
  // No prompter can show on this desktop: the keyring's prompt ends as dismissed.
  run_on(d, {"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
             "/org/freedesktop/DBus", "--method",
             "org.freedesktop.DBus.UpdateActivationEnvironment", "{'DISPLAY': ''}"});
  auto monitor = testing::PipedProgram::start(
      {"dbus-monitor", "--session",
       "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'"},
      d.env());
  ASSERT_TRUE(monitor) << monitor.error();

  auto probe = testing::ProbeProgram::start(
      d, {.program = KESTRELON_BRIDGE_PROBE,
          .hotkeyd = KESTRELON_FAKE_HOTKEYD,
          .script = std::string(testing::kProbePrelude) + std::string(kPrelude) +
                    std::string(kKeyringPrelude) + std::string(kLockedKeyringScript),
          .with_page = true,
          .env = {{"ANTHROPIC_API_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  auto asked = p.next_report(60s);
  ASSERT_TRUE(asked) << p.output();
  const json::Value& r = *asked;
  SCOPED_TRACE(json::write(r));
  ASSERT_EQ(r.find("thrown"), nullptr);
  EXPECT_EQ(strv(testing::report_at(r, {"state"})), "The keyring is locked \u2014 Unlock");
  EXPECT_EQ(strv(testing::report_at(r, {"fields"})), "0");
  EXPECT_TRUE(
      strv(testing::report_at(r, {"refused"})).starts_with("The keyring was not unlocked: "))
      << strv(testing::report_at(r, {"refused"}));
  EXPECT_EQ(strv(testing::report_at(r, {"state_after"})), "The keyring is locked \u2014 Unlock");
  // The program asked the Secret Service itself to unlock.
  bool unlock_called = false;
  while (auto line = (*monitor)->next_line(2s))
    if (line->find("member=Unlock") != std::string::npos) unlock_called = true;
  EXPECT_TRUE(unlock_called);

  ASSERT_TRUE(unlock_login_keyring(d, kPassword));
  auto stored = p.next_report(40s);
  ASSERT_TRUE(stored) << p.output();
  EXPECT_EQ(strv(testing::report_at(*stored, {"stored"})), "sk-ant\u20266789");
  EXPECT_EQ(p.stop(20s), 0) << p.output();
  EXPECT_EQ(p.output().find("CRITICAL"), std::string::npos) << p.output();
}

// One binding saved through the page's command, as the Triggers view saves it; the
// daemon's status once it has bound the key; what names the API's address.
constexpr std::string_view kPortScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 20000));
  const bindings = { bindings: [{ keys: 'Ctrl+Shift+F8', action: 'toggle_mute', seconds: 60 }] };
  out.saved = await settle(k.invoke('set_hotkeys', { bindings }));
  const end = performance.now() + 20000;
  let status = null;
  while (performance.now() < end) {
    status = await k.invoke('hotkey_status', {});
    if (status.running && status.count === 1) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  out.status = status;
  out.url = await settle(k.invoke('api_url', {}));
  out.cs2 = await settle(k.invoke('gsi_cs2_cfg', {}));
  out.dota2 = await settle(k.invoke('gsi_dota2_cfg', {}));
  byText('.nav-item', 'Triggers').click();
  out.examples = (await until(() => $('[data-testid="api-examples"]'), 20000))?.textContent ?? null;
  out.overlay = $('[data-testid="overlay-url"]')?.textContent ?? null;
  await report(out);
});
)JS";

// A request of the webhook examples, as the streamer would send it after reading it: the
// method and address, the address's continued lines, its header lines and its JSON body.
struct Example {
  std::string method;
  std::string target;  // path and query, after the API's address
  std::vector<std::string> headers;
  std::string body;
};

std::vector<Example> examples_of(const std::string& text, const std::string& base,
                                 const std::string& token) {
  auto trimmed = [](std::string s) {
    s.erase(0, s.find_first_not_of(' '));
    s.erase(s.find_last_not_of(' ') + 1);
    return s;
  };
  auto with_token = [&](std::string s) {
    for (std::size_t at; (at = s.find("TOKEN")) != std::string::npos;)
      s.replace(at, 5, token);
    return s;
  };
  std::vector<Example> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::string t = trimmed(line);
    if (t.starts_with("GET ") || t.starts_with("POST ")) {
      Example e;
      e.method = t.substr(0, t.find(' '));
      const std::string rest = trimmed(t.substr(e.method.size()));
      const std::string url = rest.substr(0, rest.find(' '));
      e.target = url.starts_with(base) ? with_token(url.substr(base.size())) : url;
      if (const auto brace = rest.find(" {"); brace != std::string::npos)
        e.body = trimmed(rest.substr(brace));
      out.push_back(std::move(e));
    } else if (out.empty() || t.empty()) {
      continue;
    } else if (t.starts_with("&")) {
      out.back().target += with_token(t);
    } else if (t.starts_with("{")) {
      out.back().body = t;
    } else if (t.find(": ") != std::string::npos) {
      out.back().headers.push_back(with_token(t));
    }
  }
  return out;
}

// The probe showing the built page with `script` after the preludes, on the test's desktop.
std::expected<std::unique_ptr<testing::ProbeProgram>, std::string> start_page_probe(
    std::string_view script, const char* hotkeyd) {
  return testing::ProbeProgram::start(
      test_desktop(),
      {.program = KESTRELON_BRIDGE_PROBE,
       .hotkeyd = hotkeyd,
       .script = std::string(testing::kProbePrelude) + std::string(kPrelude) + std::string(script),
       .with_page = true,
       .env = {}});
}

// The arguments that a process was started with.
std::vector<std::string> command_line(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  std::string one;
  for (char c : all) {
    if (c == '\0') {
      args.push_back(one);
      one.clear();
    } else {
      one += c;
    }
  }
  return args;
}

TEST(PageSmoke, OnAnotherPortAHotkeyReachesTheProgramAndEveryTextNamesThatPort) {
  if (!page_is_built()) GTEST_SKIP() << "the page was not built before configuring";
  auto probe = start_page_probe(kPortScript, KESTRELON_HOTKEYD);
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  // The probe asks for any free port: not the usual one.
  auto port = p.wait_port(30s);
  ASSERT_TRUE(port) << p.output();
  ASSERT_NE(*port, 3847);
  const std::string base = "http://127.0.0.1:" + std::to_string(*port);

  auto report = p.next_report(60s);
  ASSERT_TRUE(report) << p.output();
  const json::Value& r = *report;
  SCOPED_TRACE(json::write(r));
  ASSERT_EQ(r.find("thrown"), nullptr);
  ASSERT_EQ(json::write(testing::report_at(r, {"saved"})), R"({"ok":null})");
  ASSERT_EQ(json::write(testing::report_at(r, {"status", "running"})), "true") << p.output();

  // The daemon was started with the port the program bound.
  const fs::path pid_file = p.data() / "hotkeyd.pid";
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(pid_file); }, 10s));
  const pid_t daemon = std::stoi(testing::read_file(pid_file));
  const std::vector<std::string> args = command_line(daemon);
  const std::vector<std::string> api{"--api", base};
  std::string shown;
  for (const std::string& a : args)
    shown += a + " ";
  EXPECT_NE(std::search(args.begin(), args.end(), api.begin(), api.end()), args.end()) << shown;

  // A real key press, sent with XTest, mutes the program on its own port.
  EXPECT_NE(p.api("GET", "/status").body.find("\"muted\":false"), std::string::npos);
  ASSERT_TRUE(testing::run_program({"env", "DISPLAY=" + test_desktop().display(), "xdotool", "key",
                                    "--delay", "0", "ctrl+shift+F8"},
                                   10s));
  EXPECT_TRUE(testing::eventually(
      [&] { return p.api("GET", "/status").body.find("\"muted\":true") != std::string::npos; },
      10s))
      << p.output();

  // Everything that names the API names this port, and none the usual one.
  EXPECT_EQ(strv(testing::report_at(r, {"url", "ok"})), base);
  EXPECT_NE(strv(testing::report_at(r, {"cs2", "ok"})).find("\"uri\" \"" + base + "/gsi/cs2\""),
            std::string::npos);
  EXPECT_NE(strv(testing::report_at(r, {"dota2", "ok"})).find("\"uri\" \"" + base + "/gsi/dota2\""),
            std::string::npos);
  const std::string examples = strv(testing::report_at(r, {"examples"}));
  EXPECT_NE(examples.find(base + "/trigger?event=kill&token=TOKEN"), std::string::npos) << examples;
  EXPECT_EQ(examples.find("3847"), std::string::npos) << examples;
  EXPECT_NE(strv(testing::report_at(r, {"overlay"})).find(base + "/overlay"), std::string::npos);

  // Every example, sent as shown with the token in place of TOKEN, succeeds.
  const std::vector<Example> sent = examples_of(examples, base, p.token());
  EXPECT_EQ(sent.size(), 6u) << examples;
  for (const Example& e : sent) {
    SCOPED_TRACE(e.method + " " + e.target);
    ASSERT_TRUE(e.target.starts_with("/")) << e.target;
    if (e.target == "/events") {
      const std::string head = testing::read_stream_until(*port, e.target, "\r\n\r\n", [] {});
      EXPECT_TRUE(head.starts_with("HTTP/1.1 200")) << head;
      continue;
    }
    const testing::HttpReply reply =
        testing::http_request(*port, e.method, e.target, e.headers, e.body);
    EXPECT_EQ(reply.status, 200u) << reply.body;
  }

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// The game adapter switched on as a streamer does, then the place of its copy button for a
// real click (a script's click is not the user's, and the web view lets only the user's
// write to the clipboard); then what the row says after that click.
constexpr std::string_view kCopyScript = R"JS(
run(async () => {
  const out = {};
  out.shown = !!(await until(statusShown, 20000));
  byText('.nav-item', 'Triggers').click();
  const row = await until(() => $('[data-adapter="cs2-gsi"]'), 20000);
  row.querySelector('input[type="checkbox"]').click();
  const button = await until(() => {
    const b = byText('[data-adapter="cs2-gsi"] button', 'Copy CS2 config');
    return b && !b.disabled && $('[data-adapter="cs2-gsi"] textarea') ? b : null;
  }, 20000);
  button.scrollIntoView({ block: 'center' });
  await new Promise((r) => setTimeout(r, 200));
  const box = button.getBoundingClientRect();
  out.x = Math.round(box.left + box.width / 2);
  out.y = Math.round(box.top + box.height / 2);
  out.shown_text = $('[data-adapter="cs2-gsi"] textarea').value;
  await report(out);
  const message = () => $('[data-adapter="cs2-gsi"] [data-testid="copy-message"]')?.textContent ?? '';
  await until(() => message().startsWith('Copied.') || message().startsWith('Not copied'), 20000);
  await report({ message: message() });
});
)JS";

// One run of a program on the test's display; its standard output, or its failure.
std::expected<std::string, std::string> output_of(const std::vector<std::string>& argv) {
  auto program = testing::PipedProgram::start(argv, test_desktop().env());
  if (!program) return std::unexpected(program.error());
  std::string out;
  while (auto line = (*program)->next_line(5s))
    out += *line + "\n";
  if (const int code = (*program)->wait(5s); code != 0)
    return std::unexpected(argv[0] + " ended with " + std::to_string(code) + ": " +
                           (*program)->err());
  return out;
}

TEST(PageSmoke, ARealClickCopiesTheGameConfigWithThePortAndTokenToTheClipboard) {
  if (!page_is_built()) GTEST_SKIP() << "the page was not built before configuring";
  auto probe = start_page_probe(kCopyScript, KESTRELON_FAKE_HOTKEYD);
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  auto port = p.wait_port(30s);
  ASSERT_TRUE(port) << p.output();
  auto placed = p.next_report(60s);
  ASSERT_TRUE(placed) << p.output();
  SCOPED_TRACE(json::write(*placed));
  ASSERT_EQ(placed->find("thrown"), nullptr);
  const std::string uri = "\"uri\" \"http://127.0.0.1:" + std::to_string(*port) + "/gsi/cs2\"";
  const std::string token = "\"token\" \"" + p.token() + "\"";
  const std::string shown = strv(testing::report_at(*placed, {"shown_text"}));
  EXPECT_NE(shown.find(uri), std::string::npos) << shown;

  // The window is the only one on this display (no window manager): click into it at the
  // button's place within the page.
  auto window = output_of({"xdotool", "search", "--onlyvisible", "--name", "^Kestrelon"});
  ASSERT_TRUE(window) << window.error();
  const std::string id = window->substr(0, window->find('\n'));
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(
      output_of({"xdotool", "mousemove", "--window", id, strv(testing::report_at(*placed, {"x"})),
                 strv(testing::report_at(*placed, {"y"})), "click", "1"}))
      << "xdotool failed";
  auto after = p.next_report(30s);
  ASSERT_TRUE(after) << p.output();
  screenshot("copy-config");
  EXPECT_TRUE(strv(testing::report_at(*after, {"message"})).starts_with("Copied. Save it as"))
      << json::write(*after);

  std::string clipboard;
  EXPECT_TRUE(testing::eventually(
      [&] {
        auto read = output_of({"xclip", "-o", "-selection", "clipboard"});
        clipboard = read ? *read : read.error();
        return clipboard.find(uri) != std::string::npos;
      },
      10s))
      << clipboard;
  EXPECT_NE(clipboard.find(token), std::string::npos) << clipboard;

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

}  // namespace
}  // namespace kestrelon::desktop
