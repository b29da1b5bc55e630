// The hosted account end to end: the desktop program on a private desktop with a real
// Secret Service, its page's script signing this device in, rotating the restore key and
// signing out through the real bridge, against the loopback stand-in of the hosted
// service. The keyring holds the tokens as the commands stored them.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/fake_hosted_account.hpp"
#include "testing/piped_program.hpp"
#include "testing/probe_program.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// After testing::kProbePrelude.
constexpr std::string_view kScript = R"JS(
(async () => {
  const out = {};
  out.before = await settle(k.invoke('cloud_status', {}));
  out.devices_unlinked = await settle(k.invoke('cloud_devices', {}));
  out.register = await settle(k.invoke('cloud_register', {}));
  out.rotate = await settle(k.invoke('cloud_rotate_restore_key', {}));
  out.linked_settings = await settle(k.invoke('get_settings', {}));
  out.devices = await settle(k.invoke('cloud_devices', {}));
  out.unlink = await settle(k.invoke('cloud_unlink', {}));
  out.after = await settle(k.invoke('cloud_status', {}));
  out.unlinked_settings = await settle(k.invoke('get_settings', {}));
  await k.invoke('probe_report', out);
})();
)JS";

using testing::report_at;

// The secret that secret-tool finds in the desktop's keyring for one of our user names.
std::optional<std::string> stored_secret(const testing::DesktopSession& desktop,
                                         std::string_view user) {
  auto tool =
      testing::PipedProgram::start({"secret-tool", "search", "--all", "service",
                                    "com.fernhollow.kestrelon", "username", std::string(user)},
                                   desktop.env());
  EXPECT_TRUE(tool) << tool.error();
  if (!tool) return std::nullopt;
  (*tool)->close_stdin();
  std::optional<std::string> secret;
  while (auto line = (*tool)->next_line())
    if (line->starts_with("secret = ")) secret = line->substr(9);
  (*tool)->wait();
  return secret;
}

TEST(CloudCommandsProgram, SignInAndOutKeepTheTokensInTheKeyring) {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::FakeHostedAccount cloud;
  cloud.replies("GET", "/v1/devices",
                {testing::FakeReply::text(
                    200, R"({"this_device":"dev-1","devices":[{"name":"PC","id":"dev-1"}]})")});
  const std::string relay = cloud.base_url();
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kScript),
                  .with_page = false,
                  .env = {{"KESTRELON_RELAY_URL", relay},
                          {"KESTRELON_DEVICE_TOKEN", std::nullopt},
                          {"KESTRELON_RESTORE_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  const std::optional<json::Value> report = p.next_report(30s);
  ASSERT_TRUE(report) << p.output();
  const std::string whole = json::write(*report);

  EXPECT_EQ(report_at(*report, {"before", "ok", "linked"}), json::Value(false)) << whole;
  EXPECT_EQ(report_at(*report, {"before", "ok", "relay"}), json::Value(relay)) << whole;
  EXPECT_EQ(report_at(*report, {"devices_unlinked", "err"}), json::Value("not linked")) << whole;
  EXPECT_EQ(report_at(*report, {"register", "ok", "linked"}), json::Value(true)) << whole;
  EXPECT_EQ(report_at(*report, {"register", "ok", "restore_key"}), json::Value("rk-1")) << whole;
  EXPECT_EQ(report_at(*report, {"register", "ok", "entitlement", "account_id"}),
            json::Value("acct-1"));
  EXPECT_EQ(report_at(*report, {"rotate", "ok"}), json::Value("rk-2")) << whole;
  EXPECT_EQ(report_at(*report, {"linked_settings", "ok", "writer", "kind"}), json::Value("hosted"));
  EXPECT_EQ(report_at(*report, {"linked_settings", "ok", "speaker", "kind"}),
            json::Value("hosted"));
  EXPECT_EQ(report_at(*report, {"linked_settings", "ok", "speaker_auto"}), json::Value(false));
  EXPECT_EQ(report_at(*report, {"devices", "ok", "this_device"}), json::Value("dev-1")) << whole;
  EXPECT_EQ(report_at(*report, {"unlink", "ok"}), json::Value()) << whole;
  EXPECT_EQ(report_at(*report, {"after", "ok", "linked"}), json::Value(false)) << whole;
  EXPECT_EQ(report_at(*report, {"after", "ok", "restore_key"}), json::Value("rk-2")) << whole;
  EXPECT_EQ(report_at(*report, {"unlinked_settings", "ok", "writer", "model"}),
            json::Value("claude-haiku-4-5"));
  EXPECT_EQ(report_at(*report, {"unlinked_settings", "ok", "speaker_auto"}), json::Value(true));

  // Every call after the sign-in carried the token that the keyring gave back (the
  // hosted writer's too, once the session had it).
  std::size_t account_calls = 0;
  std::string paths;
  for (const testing::RecordedRequest& r : cloud.requests()) {
    paths += r.method + " " + r.target + "\n";
    if (r.path() == "/v1/register") {
      EXPECT_FALSE(r.header("authorization"));
      continue;
    }
    EXPECT_EQ(r.header("authorization"), "Bearer tok-1") << r.target;
    if (r.path() != "/v1/write") ++account_calls;
  }
  // The status after binding, the rotation, the device list; none after the sign-out.
  EXPECT_EQ(account_calls, 3u) << paths;

  // The keyring after the sign-out: no device token, the rotated restore key.
  auto lookup = [&](std::string_view user) { return stored_secret(**desktop, user); };

  EXPECT_EQ(lookup("kestrelon_device_token"), std::nullopt);
  EXPECT_EQ(lookup("kestrelon_restore_key"), "rk-2");
  // Nothing the program wrote down holds a secret.
  for (std::string_view secret : {"tok-1", "rk-1", "rk-2"})
    EXPECT_EQ(p.output().find(secret), std::string::npos) << secret;

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

// After testing::kProbePrelude.
constexpr std::string_view kLockedScript = R"JS(
(async () => {
  const out = {};
  out.keys = await settle(k.invoke('get_key_status', {}));
  out.status = await settle(k.invoke('cloud_status', {}));
  out.register = await settle(k.invoke('cloud_register', {}));
  out.verify = await settle(k.invoke('cloud_email_verify',
      { email: 'streamer@example.com', code: '123456', marketingOptIn: false }));
  out.redeem = await settle(k.invoke('cloud_redeem', { restoreKey: 'rk-typed' }));
  out.clear = await settle(k.invoke('clear_key', { kind: 'relay' }));
  out.unlink = await settle(k.invoke('cloud_unlink', {}));
  out.keys_after = await settle(k.invoke('get_key_status', {}));
  await k.invoke('probe_report', out);

  // The test opens the keyring now (outside the program); Retry until the token shows.
  const after = {};
  const end = performance.now() + 30000;
  while (performance.now() < end) {
    after.keys = await settle(k.invoke('get_key_status', { refresh: true }));
    if (after.keys.ok?.[5]?.present) break;
    await new Promise((r) => setTimeout(r, 200));
  }
  await k.invoke('probe_report', after);
})();
)JS";

// A login keyring locked from the daemon's start (automatic login), holding this
// computer's device token and restore key, and no prompter on the desktop (the bus starts
// nothing on demand, so neither can a keyring that the test did not start): every row
// says locked, no sign-in is sent nor stores anything, a removal and a sign-out remove
// nothing and say so; opened outside, the keyring gives back both tokens as they were.
TEST(CloudCommandsProgram, AKeyringLockedFromItsStartKeepsTheTokensItHolds) {
  auto desktop = testing::DesktopSession::start({.keyring = true, .services_on_demand = false});
  ASSERT_TRUE(desktop) << desktop.error();
  auto lookup = [&](std::string_view user) { return stored_secret(**desktop, user); };

  auto store = [&](const std::string& user, std::string_view secret) {
    auto tool =
        testing::PipedProgram::start({"secret-tool", "store", "--label=Kestrelon: " + user,
                                      "service", "com.fernhollow.kestrelon", "username", user},
                                     (*desktop)->env());
    ASSERT_TRUE(tool) << tool.error();
    (*tool)->write_stdin(secret);
    (*tool)->close_stdin();
    ASSERT_EQ((*tool)->wait(), 0);
  };
  store("kestrelon_device_token", "tok-stored-0123456789");
  store("kestrelon_restore_key", "rk-stored-0123456789");
  (*desktop)->stop_keyring();
  ASSERT_TRUE((*desktop)->start_keyring("wrong"));

  testing::FakeHostedAccount cloud;
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kLockedScript),
                  .with_page = false,
                  .env = {{"KESTRELON_RELAY_URL", cloud.base_url()},
                          {"KESTRELON_DEVICE_TOKEN", std::nullopt},
                          {"KESTRELON_RESTORE_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  const std::optional<json::Value> report = p.next_report(90s);
  ASSERT_TRUE(report) << p.output();
  SCOPED_TRACE(json::write(*report));
  for (const char* keys : {"keys", "keys_after"}) {
    for (const json::Value& row : report_at(*report, {keys, "ok"}).as_array()) {
      EXPECT_EQ(report_at(row, {"keyring"}), json::Value("locked")) << json::write(row);
      EXPECT_EQ(report_at(row, {"present"}), json::Value(false)) << json::write(row);
      EXPECT_EQ(report_at(row, {"reason"}), json::Value("the keyring is locked"));
    }
  }
  EXPECT_EQ(report_at(*report, {"status", "ok", "linked"}), json::Value(false));
  EXPECT_EQ(report_at(*report, {"status", "ok", "keyring"}), json::Value("locked"));
  for (const char* sign_in : {"register", "verify", "redeem"}) {
    EXPECT_TRUE(
        report_at(*report, {sign_in, "err"}).as_string().starts_with("The keyring is locked: "))
        << sign_in;
  }
  for (const char* removal : {"clear", "unlink"}) {
    EXPECT_NE(report_at(*report, {removal, "err"}).as_string().find("not unlocked"),
              std::string::npos)
        << removal;
  }
  // Nothing was sent that signs this computer in.
  for (const testing::RecordedRequest& r : cloud.requests())
    EXPECT_EQ(r.path(), "/v1/email/start") << r.target;

  (*desktop)->stop_keyring();
  ASSERT_TRUE((*desktop)->start_keyring());
  const std::optional<json::Value> after = p.next_report(60s);
  ASSERT_TRUE(after) << p.output();
  SCOPED_TRACE(json::write(*after));
  const json::Value& rows = report_at(*after, {"keys", "ok"});
  for (const std::size_t at : {std::size_t{5}, std::size_t{6}}) {
    EXPECT_EQ(report_at(rows.as_array().at(at), {"present"}), json::Value(true));
    EXPECT_EQ(report_at(rows.as_array().at(at), {"keyring"}), json::Value("open"));
  }
  EXPECT_EQ(lookup("kestrelon_device_token"), "tok-stored-0123456789");
  EXPECT_EQ(lookup("kestrelon_restore_key"), "rk-stored-0123456789");
  for (std::string_view secret : {"tok-stored-0123456789", "rk-stored-0123456789"})
    EXPECT_EQ(p.output().find(secret), std::string::npos) << secret;
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

}  // namespace
}  // namespace kestrelon
