// The keys end to end on a real keyring that is not there at the start: the desktop
// program on a private desktop with gnome-keyring, its page's script calling the commands
// through the real bridge. A keyring stopped (as after a suspend) before the program
// starts: once it answers again, Retry shows the hosted device token and a moment is
// spoken with it (a sound server, the hosted service's loopback stand-in writing and
// speaking). A keyring absent from the desktop: the keys say why in plain words, and once
// it is started Retry shows the stored key and the session writes with it.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cmath>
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

// After testing::kProbePrelude: Retry (a status read afresh) until the kind shows as
// present, for at most 30 s; the kind's entry then, or the last answer.
constexpr std::string_view kRetryPrelude = R"JS(
const retryUntilPresent = async (kind) => {
  let entry = null;
  const end = performance.now() + 30000;
  while (performance.now() < end) {
    const keys = await settle(k.invoke('get_key_status', { refresh: true }));
    entry = keys.ok?.find((e) => e.kind === kind) ?? keys;
    if (entry?.present) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  return entry;
};
)JS";

// After kRetryPrelude.
constexpr std::string_view kScript = R"JS(
(async () => {
  const out = {};
  const settings = await k.invoke('get_settings', {});
  settings.writer = { kind: 'hosted' };
  settings.speaker = { kind: 'hosted' };
  settings.speaker_auto = false;
  out.saved = await settle(k.invoke('set_settings', { settings }));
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

TEST(KeyCommandsProgram, AKeyringThatComesBackGivesTheSessionTheTokenThatRetryShows) {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  auto pulse = testing::PulseServer::start(
      {.sinks = {{"speaker", "TestSpeaker", 48000, 2}}, .default_sink = "speaker"});
  ASSERT_TRUE(pulse) << pulse.error();
  testing::FakeHosted hosted;
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("Clean shot."), testing::FakeHosted::done_event()})});
  testing::HostedSpeakScript speak;
  speak.frames = {testing::FakeHosted::audio(tone24k(440, 0.5)),
                  testing::WsFrame{true, R"({"type":"done"})"}};
  hosted.speak_script(speak);

  ASSERT_TRUE(store_by_hand(**desktop, "kestrelon_device_token", "tok-stored-0123456789"));

  const pid_t keyring = (*desktop)->keyring_pid();
  ASSERT_GT(keyring, 0);
  testing::StoppedProcess stopped(keyring);
  ASSERT_TRUE(stopped.stopped());

  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kRetryPrelude) +
                            std::string(kScript),
                  .with_page = false,
                  .env = {{"KESTRELON_RELAY_URL", hosted.base_url()},
                          {"PULSE_SERVER", (*pulse)->address()},
                          {"KESTRELON_DEVICE_TOKEN", std::nullopt},
                          {"KESTRELON_RESTORE_KEY", std::nullopt}}});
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
  EXPECT_EQ(report_at(*after, {"relay", "present"}), json::Value(true));
  EXPECT_EQ(report_at(*after, {"relay", "keyring"}), json::Value("open"));
  EXPECT_EQ(report_at(*after, {"status", "writer"}), json::Value("hosted"));
  EXPECT_EQ(report_at(*after, {"status", "speaker"}), json::Value("hosted"));
  EXPECT_EQ(report_at(*after, {"trigger", "ok"}), json::Value());
  EXPECT_NE(report_at(*after, {"spoke"}), json::Value());
  for (const json::Value& error : report_at(*after, {"errors"}).as_array())
    EXPECT_EQ(error.as_string().find("configured"), std::string::npos) << error.as_string();

  // The line was written and spoken with the token that the keyring gave back.
  bool wrote = false;
  for (const testing::RecordedRequest& r : hosted.requests()) {
    if (r.path() != "/v1/write") continue;
    wrote = true;
    EXPECT_EQ(r.header("authorization"), "Bearer tok-stored-0123456789");
  }
  EXPECT_TRUE(wrote);
  EXPECT_EQ(p.output().find("tok-stored-0123456789"), std::string::npos);
  EXPECT_EQ(p.output().find("CRITICAL"), std::string::npos) << p.output();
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

  // The test starts the keyring now; Retry until the stored key shows.
  const after = {};
  after.anthropic = await retryUntilPresent('anthropic');
  after.status = await k.invoke('get_status', {});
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

}  // namespace
}  // namespace kestrelon
