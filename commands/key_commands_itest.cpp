// The keys end to end on a real keyring that is not there at the start: the desktop
// program on a private desktop with gnome-keyring, its page's script calling the commands
// through the real bridge. A keyring stopped (as after a suspend) before the program
// starts: once it answers again, Retry shows the hosted device token and a moment is
// spoken with it (a sound server, the hosted service's loopback stand-in writing and
// speaking); with no Retry, a moment and an audition meanwhile are told that the keyring
// did not answer, and the keys reach the session and the page by themselves once it
// answers. A keyring absent from the desktop: the keys say why in plain words, and once
// it is started the stored key shows and the session writes with it, with no Retry.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/piped_program.hpp"
#include "testing/probe_program.hpp"
#include "testing/pulse_server.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::report_at;

// After testing::kProbePrelude: Retry (a status read afresh; with `fresh` false, the status
// as the program last read it) until the kind shows as present, for at most 30 s; the
// kind's entry then, or the last answer.
constexpr std::string_view kRetryPrelude = R"JS(
const retryUntilPresent = async (kind, fresh = true) => {
  let entry = null;
  const end = performance.now() + 30000;
  while (performance.now() < end) {
    const keys = await settle(k.invoke('get_key_status', fresh ? { refresh: true } : {}));
    entry = keys.ok?.find((e) => e.kind === kind) ?? keys;
    if (entry?.present) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  return entry;
};
)JS";

// After testing::kProbePrelude: `useHosted()` has the hosted service write and speak, and
// settles to the settings saved.
constexpr std::string_view kHostedPrelude = R"JS(
const useHosted = async () => {
  const settings = await k.invoke('get_settings', {});
  settings.writer = { kind: 'hosted' };
  settings.speaker = { kind: 'hosted' };
  settings.speaker_auto = false;
  return settle(k.invoke('set_settings', { settings }));
};
)JS";

// After kRetryPrelude and kHostedPrelude.
constexpr std::string_view kScript = R"JS(
(async () => {
  const out = {};
  out.saved = await useHosted();
  out.before = await settle(k.invoke('get_key_status', {}));
  out.status_before = await k.invoke('get_status', {});
  await k.invoke('probe_report', out);

  // The test resumes the keyring now; Retry until the device token shows.
  const after = {};
  after.relay = await retryUntilPresent('relay');
  after.status = await k.invoke('get_status', {});
  after.trigger = await settle(k.invoke('trigger', { event: 'kill' }));
  const until = performance.now() + 30000;
  while (performance.now() < until) {
    const feed = await k.invoke('recent_activity', { count: 200 });
    after.spoke = feed.find((e) => e.kind === 'spoke')?.message ?? null;
    after.errors = feed.filter((e) => e.kind === 'error').map((e) => e.message);
    if (after.spoke) break;
    await new Promise((r) => setTimeout(r, 100));
  }
  await k.invoke('probe_report', after);
})();
)JS";

// Stores a key in the desktop's keyring with secret-tool; false when that failed.
bool store_by_hand(const testing::DesktopSession& desktop, const std::string& user,
                   std::string_view secret) {
  auto tool =
      testing::PipedProgram::start({"secret-tool", "store", "--label=Kestrelon: " + user, "service",
                                    "com.fernhollow.kestrelon", "username", user},
                                   desktop.env());
  if (!tool) return false;
  (*tool)->write_stdin(secret);
  (*tool)->close_stdin();
  return (*tool)->wait() == 0;
}

std::vector<float> tone24k(double hz, double seconds) {
  std::vector<float> out(static_cast<std::size_t>(24000 * seconds));
  for (std::size_t i = 0; i < out.size(); ++i)
    out[i] = 0.5f * static_cast<float>(std::sin(2 * M_PI * hz * static_cast<double>(i) / 24000));
  return out;
}

constexpr std::string_view kStoredToken = "tok-stored-0123456789";

// A desktop whose keyring holds the hosted device token, a sound server, and the hosted
// service's stand-in writing one line and speaking half a second of it.
struct HostedLine {
  std::unique_ptr<testing::DesktopSession> desktop;
  std::unique_ptr<testing::PulseServer> pulse;
  testing::FakeHosted hosted;
  // What could not be set up; empty when all is.
  std::string failed;

  HostedLine() {
    auto made = testing::DesktopSession::start({.keyring = true});
    if (!made) {
      failed = made.error();
      return;
    }
    desktop = std::move(*made);
    auto sound = testing::PulseServer::start(
        {.sinks = {{"speaker", "TestSpeaker", 48000, 2}}, .default_sink = "speaker"});
    if (!sound) {
      failed = sound.error();
      return;
    }
    pulse = std::move(*sound);
    hosted.write_replies({testing::sse_reply(
        {testing::FakeHosted::text_event("Clean shot."), testing::FakeHosted::done_event()})});
    testing::HostedSpeakScript speak;
    speak.frames = {testing::FakeHosted::audio(tone24k(440, 0.5)),
                    testing::WsFrame{true, R"({"type":"done"})"}};
    hosted.speak_script(speak);
    if (!store_by_hand(*desktop, "kestrelon_device_token", kStoredToken))
      failed = "the device token was not stored";
  }
};

// The probe running `script` after the probe's prelude, `prelude` and kHostedPrelude,
// against the hosted stand-in, heard on the sound server, with no token of the test
// runner's own.
testing::ProbeOptions hosted_probe(std::string_view prelude, std::string_view script,
                                   const testing::FakeHosted& hosted,
                                   const testing::PulseServer& pulse) {
  return {.program = KESTRELON_BRIDGE_PROBE,
          .hotkeyd = KESTRELON_FAKE_HOTKEYD,
          .script = std::string(testing::kProbePrelude) + std::string(prelude) +
                    std::string(kHostedPrelude) + std::string(script),
          .with_page = false,
          .env = {{"KESTRELON_RELAY_URL", hosted.base_url()},
                  {"PULSE_SERVER", pulse.address()},
                  {"KESTRELON_DEVICE_TOKEN", std::nullopt},
                  {"KESTRELON_RESTORE_KEY", std::nullopt}}};
}

// Once the keyring answered: the token shows and the session has its hosted writer and
// speaker, and a moment then was written with that token (which no log shows) and spoken.
void expect_spoken_with_stored_token(const json::Value& after, const testing::FakeHosted& hosted,
                                     const testing::ProbeProgram& p) {
  EXPECT_EQ(report_at(after, {"relay", "present"}), json::Value(true));
  EXPECT_EQ(report_at(after, {"relay", "keyring"}), json::Value("open"));
  EXPECT_EQ(report_at(after, {"status", "writer"}), json::Value("hosted"));
  EXPECT_EQ(report_at(after, {"status", "speaker"}), json::Value("hosted"));
  EXPECT_EQ(report_at(after, {"trigger", "ok"}), json::Value());
  EXPECT_NE(report_at(after, {"spoke"}), json::Value());
  bool wrote = false;
  for (const testing::RecordedRequest& r : hosted.requests()) {
    if (r.path() != "/v1/write") continue;
    wrote = true;
    EXPECT_EQ(r.header("authorization"), "Bearer " + std::string(kStoredToken));
  }
  EXPECT_TRUE(wrote);
  EXPECT_EQ(p.output().find(kStoredToken), std::string::npos);
  EXPECT_EQ(p.output().find("CRITICAL"), std::string::npos) << p.output();
}

TEST(KeyCommandsProgram, AKeyringThatComesBackGivesTheSessionTheTokenThatRetryShows) {
  HostedLine world;
  ASSERT_EQ(world.failed, "");
  auto& [desktop, pulse, hosted, failed] = world;
  const pid_t keyring = desktop->keyring_pid();
  ASSERT_GT(keyring, 0);
  testing::StoppedProcess stopped(keyring);
  ASSERT_TRUE(stopped.stopped());

  auto probe =
      testing::ProbeProgram::start(*desktop, hosted_probe(kRetryPrelude, kScript, hosted, *pulse));
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;

  // While the keyring does not answer: the token may be stored, and nothing speaks.
  const std::optional<json::Value> before = p.next_report(60s);
  ASSERT_TRUE(before) << p.output();
  SCOPED_TRACE(json::write(*before));
  EXPECT_EQ(report_at(*before, {"saved", "ok", "writer", "kind"}), json::Value("hosted"));
  const json::Value& relay_before = report_at(*before, {"before", "ok"}).as_array().at(5);
  EXPECT_EQ(report_at(relay_before, {"keyring"}), json::Value("no_answer"));
  EXPECT_EQ(report_at(relay_before, {"present"}), json::Value(false));
  EXPECT_EQ(report_at(relay_before, {"reason"}),
            json::Value("the keyring did not answer within 5 s"));
  EXPECT_EQ(report_at(*before, {"status_before", "writer"}), json::Value());

  stopped.resume();
  const std::optional<json::Value> after = p.next_report(90s);
  ASSERT_TRUE(after) << p.output();
  SCOPED_TRACE(json::write(*after));
  expect_spoken_with_stored_token(*after, hosted, p);
  for (const json::Value& error : report_at(*after, {"errors"}).as_array())
    EXPECT_EQ(error.as_string().find("configured"), std::string::npos) << error.as_string();
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// After kRetryPrelude.
constexpr std::string_view kAbsentScript = R"JS(
(async () => {
  const out = {};
  out.before = await settle(k.invoke('get_key_status', {}));
  out.saved = await settle(k.invoke('set_key', { kind: 'cartesia', value: 'ck-0123456789' }));
  out.status_before = await k.invoke('get_status', {});
  await k.invoke('probe_report', out);

  // The test starts the keyring now: the program reads it as it comes, with no Retry.
  const after = {};
  after.anthropic = await retryUntilPresent('anthropic', false);
  // The providers follow the read that found the key.
  const end = performance.now() + 10000;
  do {
    after.status = await k.invoke('get_status', {});
  } while (after.status.writer !== 'anthropic' && performance.now() < end);
  await k.invoke('probe_report', after);
})();
)JS";

TEST(KeyCommandsProgram, AnAbsentKeyringSaysWhyAndOnceStartedGivesTheSessionItsKey) {
  auto desktop = testing::DesktopSession::start({.keyring = true, .services_on_demand = false});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(store_by_hand(**desktop, "anthropic_api_key", "sk-ant-stored-0123456789"));
  // Gone from the desktop, its keyring file kept for the next start.
  (*desktop)->stop_keyring();

  auto probe = testing::ProbeProgram::start(
      **desktop,
      {.program = KESTRELON_BRIDGE_PROBE,
       .hotkeyd = KESTRELON_FAKE_HOTKEYD,
       .script = std::string(testing::kProbePrelude) + std::string(kRetryPrelude) +
                 std::string(kAbsentScript),
       .with_page = false,
       .env = {{"ANTHROPIC_API_KEY", std::nullopt}, {"CARTESIA_API_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  const std::optional<json::Value> before = p.next_report(60s);
  ASSERT_TRUE(before) << p.output();
  SCOPED_TRACE(json::write(*before));
  const json::Value& anthropic = report_at(*before, {"before", "ok"}).as_array().at(0);
  EXPECT_EQ(report_at(anthropic, {"keyring"}), json::Value("refused"));
  EXPECT_EQ(report_at(anthropic, {"present"}), json::Value(false));
  EXPECT_EQ(report_at(anthropic, {"reason"}),
            json::Value("no keyring (Secret Service) runs in this desktop session"));
  // A save is refused with the keyring's own words; nothing is stored.
  EXPECT_TRUE(report_at(*before, {"saved", "err"}).as_string().starts_with("Secret Service: "))
      << json::write(report_at(*before, {"saved"}));
  EXPECT_EQ(report_at(*before, {"status_before", "writer"}), json::Value());

  ASSERT_TRUE((*desktop)->start_keyring());
  const std::optional<json::Value> after = p.next_report(60s);
  ASSERT_TRUE(after) << p.output();
  SCOPED_TRACE(json::write(*after));
  EXPECT_EQ(report_at(*after, {"anthropic", "present"}), json::Value(true));
  EXPECT_EQ(report_at(*after, {"anthropic", "keyring"}), json::Value("open"));
  EXPECT_EQ(report_at(*after, {"anthropic", "reason"}), json::Value());
  EXPECT_EQ(report_at(*after, {"status", "writer"}), json::Value("anthropic"));
  EXPECT_EQ(p.output().find("CRITICAL"), std::string::npos) << p.output();
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// After testing::kProbePrelude: `sleep(ms)`, and the messages of the errors in the feed.
constexpr std::string_view kFeedPrelude = R"JS(
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const feedErrors = async () =>
  (await k.invoke('recent_activity', { count: 200 })).filter((e) => e.kind === 'error')
    .map((e) => e.message);
// A moment's error once the first read has ended: one sent while the providers were still
// being built after it is told so, and sent again (for at most 20 s).
const momentError = async () => {
  const reading = 'the keys are still being read';
  const until = performance.now() + 20000;
  let error = null;
  for (let seen = (await feedErrors()).length; performance.now() < until; ) {
    if (error === null || error.startsWith(reading)) await k.invoke('trigger', { event: 'kill' });
    await sleep(100);
    const errors = await feedErrors();
    if (errors.length > seen) {
      seen = errors.length;
      error = errors[errors.length - 1];
      if (!error.startsWith(reading)) break;
    }
  }
  return error;
};
)JS";

// After kFeedPrelude and kHostedPrelude.
constexpr std::string_view kFollowScript = R"JS(
(async () => {
  const out = {};
  let changes = 0;
  await k.listen('keys_changed', () => { changes += 1; });
  out.saved = await useHosted();
  // Waits for the first read, which the keyring does not answer.
  out.before = await settle(k.invoke('get_key_status', {}));
  // A moment and an audition while the keys cannot be read.
  out.moment = await momentError();
  const sheet = await k.invoke('get_persona', { id: out.saved.ok.persona_id });
  out.audition = await settle(k.invoke('audition_persona', { persona: sheet, situation: 'a clutch' }));
  out.status_before = await k.invoke('get_status', {});
  await k.invoke('probe_report', out);

  // The test resumes the keyring now; nothing here asks for the keyring to be read again.
  const after = {};
  const resumed = performance.now();
  const end = resumed + 60000;
  while (performance.now() < end) {
    const keys = await k.invoke('get_key_status', {});
    after.relay = keys.find((e) => e.kind === 'relay');
    after.status = await k.invoke('get_status', {});
    if (after.relay.present && after.status.writer === 'hosted') break;
    await sleep(200);
  }
  after.waited = performance.now() - resumed;
  after.changes = changes;
  after.trigger = await settle(k.invoke('trigger', { event: 'kill' }));
  while (performance.now() < end) {
    const feed = await k.invoke('recent_activity', { count: 200 });
    after.spoke = feed.find((e) => e.kind === 'spoke')?.message ?? null;
    if (after.spoke) break;
    await sleep(100);
  }
  await k.invoke('probe_report', after);
})();
)JS";

TEST(KeyCommandsProgram, AKeyringStoppedPastItsLimitGivesTheSessionItsTokenWithoutRetry) {
  HostedLine world;
  ASSERT_EQ(world.failed, "");
  auto& [desktop, pulse, hosted, failed] = world;
  testing::StoppedProcess stopped(desktop->keyring_pid());
  ASSERT_TRUE(stopped.stopped());
  auto probe = testing::ProbeProgram::start(
      *desktop, hosted_probe(kFeedPrelude, kFollowScript, hosted, *pulse));
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;

  const std::string silent =
      "the keyring did not answer within 5 s, so the key cannot be read (it may be stored): the "
      "keyring is read again by itself, or press Retry beside the key in Settings";
  const std::optional<json::Value> before = p.next_report(60s);
  ASSERT_TRUE(before) << p.output();
  SCOPED_TRACE(json::write(*before));
  EXPECT_EQ(report_at(*before, {"saved", "ok", "writer", "kind"}), json::Value("hosted"));
  EXPECT_EQ(report_at(report_at(*before, {"before", "ok"}).as_array().at(5), {"keyring"}),
            json::Value("no_answer"));
  EXPECT_EQ(report_at(*before, {"moment"}), json::Value(silent));
  EXPECT_EQ(report_at(*before, {"audition", "err"}), json::Value(silent));
  EXPECT_EQ(report_at(*before, {"status_before", "writer"}), json::Value());

  stopped.resume();
  const std::optional<json::Value> after = p.next_report(90s);
  ASSERT_TRUE(after) << p.output();
  SCOPED_TRACE(json::write(*after));
  expect_spoken_with_stored_token(*after, hosted, p);
  // The page was told, without asking, that the keys changed.
  EXPECT_GE(report_at(*after, {"changes"}).as_number(), 1.0);
  std::printf("figure keys_after_keyring_resumed %.0f ms\n",
              report_at(*after, {"waited"}).as_number());
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// After kFeedPrelude.
constexpr std::string_view kLockedScript = R"JS(
(async () => {
  const out = {};
  out.keys = await settle(k.invoke('get_key_status', {}));
  out.moment = await momentError();
  await k.invoke('probe_report', out);
})();
)JS";

TEST(KeyCommandsProgram, AMomentOnAKeyringLockedAtTheFirstReadIsToldToUnlockIt) {
  auto desktop =
      testing::DesktopSession::start({.keyring = true, .keyring_password = "kestrelon-login"});
  ASSERT_TRUE(desktop) << desktop.error();
  ASSERT_TRUE(store_by_hand(**desktop, "anthropic_api_key", "sk-ant-stored-0123456789"));
  auto lock = testing::PipedProgram::start(
      {"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
       "['/org/freedesktop/secrets/collection/login']"},
      (*desktop)->env());
  ASSERT_TRUE(lock) << lock.error();
  (*lock)->close_stdin();
  ASSERT_EQ((*lock)->wait(), 0) << (*lock)->err();

  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kFeedPrelude) +
                            std::string(kLockedScript),
                  .with_page = false,
                  .env = {{"ANTHROPIC_API_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  const std::optional<json::Value> report = (*probe)->next_report(60s);
  ASSERT_TRUE(report) << (*probe)->output();
  SCOPED_TRACE(json::write(*report));
  EXPECT_EQ(report_at(report_at(*report, {"keys", "ok"}).as_array().at(0), {"keyring"}),
            json::Value("locked"));
  EXPECT_EQ(report_at(*report, {"moment"}),
            json::Value("the keyring is locked, so the key cannot be read: unlock it from "
                        "Settings (Unlock beside the key)"));
  EXPECT_EQ((*probe)->stop(20s), 0) << (*probe)->output();
}

}  // namespace
}  // namespace kestrelon
