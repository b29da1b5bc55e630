// The hosted account's commands through the dispatcher against the loopback stand-in of
// the hosted service: what each sends, what it stores in the key store, how binding and
// signing out switch the writer and speaker, and the texts of their failures.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "commands/cloud_commands.hpp"
#include "commands/commands_log.hpp"
#include "commands/commands_test_support.hpp"
#include "core/settings.hpp"
#include "core/tiers.hpp"
#include "session/session.hpp"
#include "shell/data_folder.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "shell/shell_log.hpp"
#include "testing/fake_hosted_account.hpp"
#include "testing/log_capture.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon::commands {
namespace {

using namespace std::chrono_literals;
using testing::CommandFixture;
using testing::FakeHostedAccount;
using testing::FakeReply;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::ScopedEnv;

// Pastes both texts into the JSON unescaped, so neither may hold a quote or a backslash.
// error_body("unauthorized", "bad code") gives {"error":{"code":"unauthorized","message":"bad
// code"}}, the shape from which the commands take the message they report.
std::string error_body(std::string_view code, std::string_view message) {
  return R"({"error":{"code":")" + std::string(code) + R"(","message":")" + std::string(message) +
         R"("}})";
}

// The starting point for most tests. Writer, speaker and speaker_auto all differ from what a
// sign-in sets, so a comparison with these settings shows whether a command switched anything, and
// a switch shows in all three fields.
SessionSettings own_keys_settings() {
  SessionSettings s = testing::arena_settings();
  s.writer = WriterTier::anthropic_byok("claude-sonnet-4-5");
  s.speaker = SpeakerTier::cartesia_byok("sonic-3.6");
  s.speaker_auto = true;
  return s;
}

// The hosted service at a base URL given with a trailing "/", and no key in the
// environment unless the test names one (set before anything reads it).
class CloudWorld {
 public:
  // Members are built in the order they are declared, not in the order of this initializer list:
  // the service, its address, the three environment variables, the log capture, and the command
  // fixture last. The fixture therefore starts with the environment already in place. Moving
  // `world` above the ScopedEnv members would let it be built before they are set.
  explicit CloudWorld(SessionSettings settings = own_keys_settings(),
                      const char* env_token = nullptr)
      : env_token_("KESTRELON_DEVICE_TOKEN", env_token), world(std::move(settings)) {}

  // Declared first because relay_url_ below asks it for its address while the object is being
  // built.
  FakeHostedAccount cloud;

 private:
  // Carries a "/" that status_text leaves out, so each exact status comparison also checks that
  // the relay address is reported without it. It must stay above relay_env_, which takes a pointer
  // to its characters.
  std::string relay_url_ = cloud.base_url() + "/";
  ScopedEnv relay_env_{"KESTRELON_RELAY_URL", relay_url_.c_str()};
  ScopedEnv restore_env_{"KESTRELON_RESTORE_KEY", nullptr};
  ScopedEnv env_token_;

 public:
  // Comes before `world`, so it captures what the fixture logs while being built and is still
  // there when the fixture is destroyed.
  LogCapture logs{&commands_log(), &shell_log()};
  CommandFixture world;

  // Looks at the credential store's entries directly, not through the key store. It therefore
  // works while the keyring state is not open or `fail` is set, and shows what is really kept. A
  // missing entry gives nullopt, which tests use as "was deleted".
  std::optional<std::string> stored(KeyKind kind) {
    auto it = world.credentials->entries.find(std::string(key_kind_entry(kind)));
    if (it == world.credentials->entries.end()) return std::nullopt;
    return it->second;
  }
  // Stored behind the key store's back, then read again as a Retry would.
  void store(KeyKind kind, std::string value) {
    world.credentials->entries[std::string(key_kind_entry(kind))] = std::move(value);
    world.state->providers->keys().refresh();
  }
  // The settings with the hosted writer and speaker, installed and built with the stored
  // token; whether both providers came up.
  bool run_hosted(SessionSettings s) {
    // Overrides the three provider fields, so the caller's settings matter for the rest, such as
    // the persona. The token has to be stored beforehand, since the providers are built with it.
    // Refused settings end the call with false before anything is built; otherwise it polls,
    // because the providers need not be there when build_providers returns.
    s.writer = WriterTier::hosted();
    s.speaker = SpeakerTier::hosted();
    s.speaker_auto = false;
    if (!update_settings(world.session(), s)) return false;
    world.state->providers->build_providers(world.state->session);
    return testing::eventually([&] {
      return world.session().providers.writer.get() != nullptr &&
             world.session().providers.speaker.get() != nullptr;
    });
  }
  std::vector<RecordedRequest> requests() { return cloud.requests(); }
  SessionSettings settings() { return settings_snapshot(world.session()); }
  std::string settings_file() { return testing::read_file(*world.folder.settings_path()); }
  // The exact JSON text of a status record, with the fields in the order they are written.
  // `restore`, `entitlement` and `error` go in as raw JSON, so a text must bring its own quotes
  // and an absent value is the word null, while `keyring` is quoted here. With "null" three times
  // and "locked" the result ends in "error":null,"keyring":"locked"}.
  std::string status_text(bool linked, std::string_view restore, std::string_view entitlement,
                          std::string_view error, std::string_view keyring = "open") {
    return R"({"relay":")" + cloud.base_url() + R"(","linked":)" + (linked ? "true" : "false") +
           R"(,"restore_key":)" + std::string(restore) + R"(,"entitlement":)" +
           std::string(entitlement) + R"(,"error":)" + std::string(error) + R"(,"keyring":")" +
           std::string(keyring) + R"("})";
  }
};

// The account as the commands write it back, which is why `email` and `email_required` are spelled
// out even where the service's reply left them out. Some tests also use it as the service's reply.
// Its field order matters, because it is compared as text.
constexpr std::string_view kAccount =
    R"({"account_id":"acct-1","devices":1,"hosted_ready":true,"relay":"standard","email":null,"email_required":false})";

struct CloudCommands : ::testing::Test, CloudWorld {};

// The restore key appears in the status although the device is not linked: it is read from the key
// store and needs no token. The three commands after it need one and stop with the same text
// before building a request.
TEST_F(CloudCommands, WithoutATokenNothingIsSentAndTheTokenCommandsRefuse) {
  store(KeyKind::relay_restore, "rk-kept");
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(false, R"("rk-kept")", "null", "null"));

  for (auto [name, args] :
       {std::pair{"cloud_rotate_restore_key", "{}"}, std::pair{"cloud_devices", "{}"},
        std::pair{"cloud_revoke_device", R"({"deviceId":"dev-2"})"}}) {
    const Reply reply = world.call(name, args);
    ASSERT_FALSE(reply) << name;
    EXPECT_EQ(reply.error(), "not linked") << name;
  }
  // Covers the status check as well as the three refused commands.
  EXPECT_TRUE(requests().empty());
  // An argument is read before the token is looked at.
  EXPECT_EQ(world.call("cloud_revoke_device").error(),
            "invalid args `deviceId` for command `cloud_revoke_device`: command "
            "cloud_revoke_device missing required key deviceId");
}

// A keyring that cannot be read may hold this computer's token and restore key: the
// status says so rather than signed out, and no sign-in replaces what may be stored.
TEST_F(CloudCommands, WhileTheKeyringCannotTellNothingSignsIn) {
  // Stored before this run's first read, which cannot tell.
  world.credentials->entries[std::string(key_kind_entry(KeyKind::relay))] = "tok-old";
  // Both entries are written directly instead of with store(), whose refresh would have the key
  // store read them while the keyring still answers. They stay unread until the loop below has
  // changed the state.
  world.credentials->entries[std::string(key_kind_entry(KeyKind::relay_restore))] = "rk-old";
  // The e-mail code belongs here because no device token can be seen, so it would sign this
  // computer in rather than attach an address to a linked account.
  const std::vector<std::pair<const char*, const char*>> sign_ins{
      {"cloud_register", "{}"},
      {"cloud_email_verify", R"({"email":"a@b.c","code":"123456","marketingOptIn":false})"},
      {"cloud_redeem", R"({"restoreKey":"rk-typed"})"}};
  const std::vector<std::pair<KeyringState, std::string>> cases{
      {KeyringState::locked,
       "The keyring is locked: this computer's Kestrelon Cloud device token and restore key may "
       "be stored in it, and signing in now would replace them. Unlock it, then sign in."},
      {KeyringState::no_answer,
       "The keyring did not answer: this computer's Kestrelon Cloud device token and restore "
       "key may be stored in it, and signing in now would replace them. Start or unlock the "
       "keyring and press Retry, then sign in."},
      {KeyringState::refused,
       "The keyring could not be read: this computer's Kestrelon Cloud device token and restore "
       "key may be stored in it, and signing in now would replace them. Start the keyring and "
       "press Retry, then sign in."},
  };
  for (const auto& [keyring, refusal] : cases) {
    const std::string name(keyring_state_name(keyring));
    // The state is changed first and the refresh follows, so that the key store reads again under
    // the new state. With the two swapped, the status would be checked against the state of the
    // pass before.
    world.credentials->state = keyring;
    world.state->providers->keys().refresh();
    const Reply status = world.call("cloud_status");
    ASSERT_TRUE(status) << status.error();
    // The restore key is null although "rk-old" is stored: a key that could not be read is not
    // reported, and the keyring's state in the last field tells this apart from having none.
    EXPECT_EQ(status->text(), status_text(false, "null", "null", "null", name));
    for (const auto& [command, args] : sign_ins) {
      const Reply reply = world.call(command, args);
      ASSERT_FALSE(reply) << name << " " << command;
      EXPECT_EQ(reply.error(), refusal) << command;
    }
    EXPECT_TRUE(requests().empty()) << name;
  }
  // The refusals must leave the old entries as they were, since a new token written over "tok-old"
  // would lose this computer's link. The settings must not have been switched either.
  EXPECT_EQ(stored(KeyKind::relay), "tok-old");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-old");
  EXPECT_EQ(settings(), own_keys_settings());

  // Once the keyring answers, the stored token is this computer's link again.
  world.credentials->state = KeyringState::open;
  world.state->providers->keys().refresh();
  cloud.replies("GET", "/v1/me", {FakeReply::text(200, std::string(kAccount))});
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, R"("rk-old")", kAccount, "null"));
}

// The reply lacks `email` and `email_required` and has an unknown field `extra`. The comparison
// with kAccount shows that the missing two become null and false and that the unknown one is
// dropped.
TEST_F(CloudCommands, StatusAsksTheServiceWithTheToken) {
  store(KeyKind::relay, "tok-9");
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(200, R"({"account_id":"acct-1","devices":1,"hosted_ready":true,)"
                                      R"("relay":"standard","extra":[1]})")});
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, "null", kAccount, "null"));
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].target, "/v1/me");
  EXPECT_EQ(requests()[0].header("authorization"), "Bearer tok-9");
}

// None of these failures says that the token is refused, so the device stays linked and keeps it.
// A 503 with an HTML body gets a fixed text, a 500 with an error body gives the service's own
// message, and a 200 that cannot be read as an account is a protocol error.
TEST_F(CloudCommands, StatusReportsEachFailureInItsRecord) {
  struct Case {
    FakeReply reply;
    bool linked;
    // A prefix of the expected text: for protocol errors the parser's own wording follows and is
    // left open here.
    std::string error;
  };
  const std::vector<Case> cases{
      {FakeReply::text(503, "<html>down</html>", "text/html"), true,
       "provider returned 503: Kestrelon Cloud couldn't be reached; try again in a minute"},
      {FakeReply::text(500, error_body("internal", "try later")), true,
       "provider returned 500: try later"},
      {FakeReply::text(200, R"({"account_id":"a","devices":1,"relay":"r"})"), true,
       "protocol error: "},
      {FakeReply::text(200, "not json"), true, "protocol error: "},
  };
  store(KeyKind::relay, "tok-9");
  for (const Case& c : cases) {
    cloud.replies("GET", "/v1/me", {c.reply});
    const Reply status = world.call("cloud_status");
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(status->find("linked")->as_bool(), c.linked);
    EXPECT_TRUE(status->find("entitlement")->is_null());
    ASSERT_TRUE(status->find("error")->is_string());
    EXPECT_TRUE(status->find("error")->as_string().starts_with(c.error))
        << status->find("error")->as_string();
  }
  // The missing field is named.
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(200, R"({"account_id":"a","devices":1,"relay":"r"})")});
  EXPECT_NE(world.call("cloud_status")->find("error")->as_string().find("hosted_ready"),
            std::string::npos);
  // After five failed checks the token is still stored; deleting it is kept for a reply with the
  // code "unauthorized".
  EXPECT_EQ(stored(KeyKind::relay), "tok-9");
}

// The restore key outlives the refusal and is still in the record, so the account can be linked
// again with it. The refusal is reported in `error` while the command itself succeeds.
TEST_F(CloudCommands, ARefusedTokenSignsTheDeviceOut) {
  store(KeyKind::relay, "tok-9");
  store(KeyKind::relay_restore, "rk-kept");
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(401, error_body("unauthorized", "unknown device"))});
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(false, R"("rk-kept")", "null",
                                        R"("this device was signed out of Kestrelon Cloud")"));
  EXPECT_FALSE(stored(KeyKind::relay));
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-kept");
  // The next check sends nothing.
  ASSERT_TRUE(world.call("cloud_status"));
  // Still one request after two checks: the first deleted the token, and without one the second
  // had nothing to send.
  EXPECT_EQ(requests().size(), 1u);

  // A token that the keyring will not give up is not called removed.
  store(KeyKind::relay, "tok-10");
  // Set after store() has refreshed the key store, so the token is known and gets sent, and it is
  // the removal after the 401 that fails. The store's own text, "store locked", then ends the
  // status error.
  world.credentials->fail = true;
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(401, error_body("unauthorized", "unknown device"))});
  const Reply kept = world.call("cloud_status");
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->find("error")->as_string(),
            "this device was signed out of Kestrelon Cloud, but its device token is still "
            "stored: store locked");
  EXPECT_EQ(stored(KeyKind::relay), "tok-10");
}

// Signed out by the service, the device keeps no writer or speaker that still sends the
// refused token.
TEST_F(CloudCommands, ARefusedTokenTakesTheHostedProvidersAway) {
  // The token has to be stored before run_hosted, which builds the hosted writer and speaker with
  // it.
  store(KeyKind::relay, "tok-9");
  ASSERT_TRUE(run_hosted(own_keys_settings()));
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(401, error_body("unauthorized", "unknown device"))});
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  EXPECT_FALSE(status->find("linked")->as_bool());
  // Polled, because the status reply does not promise that both providers are already gone.
  EXPECT_TRUE(testing::eventually([&] {
    return world.session().providers.writer.get() == nullptr &&
           world.session().providers.speaker.get() == nullptr;
  }));
}

TEST_F(CloudCommands, AnUnreachableServiceIsAnHttpError) {
  std::string closed;
  {
    // Starts a server just to get an address and destroys it at the end of the block, so that
    // nothing listens at that address when the commands call it.
    testing::FakeServer gone;
    closed = gone.base_url();
  }
  // Replaces the fixture's providers, which point at the running service, with ones for the closed
  // address over the same credential store. This must come before store(), which refreshes the key
  // store of whichever providers are installed at that moment.
  world.state->providers = ProviderSetup::create(KeyStore(world.credentials), world.folder,
                                                 ProviderEndpoints{.hosted = closed});
  store(KeyKind::relay, "tok-9");
  const Reply status = world.call("cloud_status");
  ASSERT_TRUE(status) << status.error();
  // Being out of reach says nothing about the token, so the device still counts as linked and the
  // cause stands in `error`. cloud_register has no record to put it in and fails with the same
  // kind of text.
  EXPECT_TRUE(status->find("linked")->as_bool());
  EXPECT_EQ(status->find("relay")->as_string(), closed);
  EXPECT_TRUE(status->find("error")->as_string().starts_with("http error: "))
      << status->find("error")->as_string();
  EXPECT_TRUE(world.call("cloud_register").error().starts_with("http error: "));
}

// Follows one sign-in through its steps: the registration is sent without a token, the reply's
// token and restore key are stored, writer and speaker are switched, and the status check then
// runs with the new token. The command's reply is that status, not the registration's.
TEST_F(CloudCommands, RegisterBindsThisDeviceAndSwitchesToTheHostedProviders) {
  const Reply status = world.call("cloud_register");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, R"("rk-1")", kAccount, "null"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].target, "/v1/register");
  EXPECT_EQ(sent[0].body, R"({"device_name":")" + device_label() + R"("})");
  EXPECT_FALSE(sent[0].header("authorization"));
  EXPECT_EQ(sent[1].target, "/v1/me");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok-1");

  EXPECT_EQ(stored(KeyKind::relay), "tok-1");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-1");
  // Exactly three fields change from the starting settings. The same record is then expected both
  // in the session and in the settings file, so a switch that was not saved would fail here.
  SessionSettings expected = own_keys_settings();
  expected.writer = WriterTier::hosted();
  expected.speaker = SpeakerTier::hosted();
  expected.speaker_auto = false;
  EXPECT_EQ(settings(), expected);
  EXPECT_EQ(settings_file(), json::to_text(expected, true));
  EXPECT_TRUE(
      testing::eventually([&] { return world.session().providers.writer.get() != nullptr; }));

  // Again: the new token replaces the old; a bound without a restore key keeps the
  // stored one.
  cloud.replies("POST", "/v1/register",
                {FakeReply::text(200, R"({"device_id":"dev-2","device_token":"tok-2",)"
                                      R"("restore_key":null,"entitlement":)" +
                                          std::string(kAccount) + "}")});
  // Registering is allowed while a token is held. "tok-1" gives way to "tok-2", while the null
  // restore key leaves "rk-1" alone; writing the null through would lose the key that can link the
  // account again.
  ASSERT_TRUE(world.call("cloud_register"));
  EXPECT_EQ(stored(KeyKind::relay), "tok-2");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-1");

  // Secrets stay out of the logs.
  const std::string logged = logs.text();
  for (std::string_view secret : {"tok-1", "tok-2", "rk-1"})
    EXPECT_EQ(logged.find(secret), std::string::npos) << secret;
}

// The binding commands must leave no trace when the service refuses or its reply cannot be used: a
// 200 without a device token counts as a protocol error. The last case differs from the rest,
// because the service's "bad code" is replaced by kWrongCode; "unauthorized" here speaks of the
// code, not of a device token.
TEST_F(CloudCommands, BindingFailuresReplyTheirText) {
  struct Case {
    const char* name;
    const char* args;
    std::string path;
    FakeReply reply;
    std::string error;
  };
  const std::vector<Case> cases{
      {"cloud_register", "{}", "/v1/register",
       FakeReply::text(429, error_body("rate_limited", "slow down")),
       "provider returned 429: slow down"},
      {"cloud_register", "{}", "/v1/register", FakeReply::text(200, R"({"device_id":"d"})"),
       "protocol error: "},
      {"cloud_redeem", R"({"restoreKey":"rk-x"})", "/v1/redeem",
       FakeReply::text(404, error_body("not_found", "restore key not recognised")),
       "provider returned 404: restore key not recognised"},
      {"cloud_email_start", R"({"email":"a@b.c"})", "/v1/email/start",
       FakeReply::text(400, error_body("bad_email", "that address looks wrong")),
       "provider returned 400: that address looks wrong"},
      {"cloud_email_start", R"({"email":"a@b.c"})", "/v1/email/start", FakeReply::text(200, "sent"),
       "protocol error: "},
      {"cloud_email_verify", R"({"email":"a@b.c","code":"000000","marketingOptIn":false})",
       "/v1/email/verify", FakeReply::text(401, error_body("unauthorized", "bad code")),
       "provider returned 401: that code isn't right"},
  };
  for (const Case& c : cases) {
    cloud.replies("POST", c.path, {c.reply});
    const Reply reply = world.call(c.name, c.args);
    ASSERT_FALSE(reply) << c.name;
    EXPECT_TRUE(reply.error().starts_with(c.error)) << c.name << ": " << reply.error();
  }
  // Checked once after the whole loop, so an entry or a switch left behind by one of the cases
  // would show here.
  EXPECT_TRUE(world.credentials->entries.empty());
  EXPECT_EQ(settings(), own_keys_settings());

  // A key store that refuses: the request was made, nothing is switched.
  world.credentials->fail = true;
  cloud.replies("POST", "/v1/register", {FakeReply::text(200, FakeHostedAccount::bound_json())});
  // The store's text comes back without a prefix. Storing the token is an early step of the
  // sign-in and the first failure ends it, so the settings are not reached.
  EXPECT_EQ(world.call("cloud_register").error(), "store locked");
  EXPECT_EQ(settings(), own_keys_settings());
}

TEST_F(CloudCommands, EmailSignInSendsTrimmedTextsAndBinds) {
  // The \n is inside a raw string, so it reaches the command as a JSON escape and is parsed into a
  // real line break. The trimming therefore has to remove line breaks as well as spaces.
  const Reply started = world.call("cloud_email_start", R"({"email":"  streamer@example.com \n"})");
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(started->text(), "null");

  const Reply status =
      world.call("cloud_email_verify",
                 R"({"email":" streamer@example.com ","code":"  123456 ","marketingOptIn":true})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, R"("rk-1")", kAccount, "null"));

  const auto sent = requests();
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0].target, "/v1/email/start");
  EXPECT_EQ(sent[0].body, R"({"email":"streamer@example.com"})");
  EXPECT_EQ(sent[1].target, "/v1/email/verify");
  // The members are expected in alphabetical order of their names, and `marketingOptIn` from the
  // page goes out as `marketing_opt_in`. The code is sent as a text without its spaces.
  EXPECT_EQ(sent[1].body, R"({"code":"123456","device_name":")" + device_label() +
                              R"(","email":"streamer@example.com","marketing_opt_in":true})");
  EXPECT_FALSE(sent[1].header("authorization"));
  EXPECT_EQ(stored(KeyKind::relay), "tok-1");
  EXPECT_EQ(settings().writer, WriterTier::hosted());

  EXPECT_TRUE(world.call("cloud_email_verify", R"({"email":"a","code":"1"})")
                  .error()
                  .starts_with("invalid args `marketingOptIn` for command `cloud_email_verify`"));
}

// With a token held, the same command attaches the address to the linked account. The verification
// itself carries the held token, unlike in the sign-in above, and token, restore key, writer and
// speaker stay as they were even though the call succeeds.
TEST_F(CloudCommands, EmailVerifyOnALinkedDeviceKeepsWhatIsStored) {
  store(KeyKind::relay, "tok-held");
  store(KeyKind::relay_restore, "rk-held");
  const Reply status = world.call("cloud_email_verify",
                                  R"({"email":"a@b.c","code":"123456","marketingOptIn":false})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, R"("rk-held")", kAccount, "null"));
  const auto sent = requests();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header("authorization"), "Bearer tok-held");
  EXPECT_EQ(sent[1].header("authorization"), "Bearer tok-held");
  EXPECT_EQ(stored(KeyKind::relay), "tok-held");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-held");
  EXPECT_EQ(settings(), own_keys_settings());
}

// The restore key is trimmed once, and that form is used twice: it is sent to the service and,
// after the sign-in, stored. Storing the untrimmed text would leave spaces and a tab in the key
// shown to the user.
TEST_F(CloudCommands, RedeemKeepsTheKeyAsTyped) {
  const Reply status = world.call("cloud_redeem", R"({"restoreKey":"  rk-typed\t"})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->text(), status_text(true, R"("rk-typed")", kAccount, "null"));
  ASSERT_GE(requests().size(), 1u);
  EXPECT_EQ(requests()[0].target, "/v1/redeem");
  EXPECT_EQ(requests()[0].body,
            R"({"device_name":")" + device_label() + R"(","restore_key":"rk-typed"})");
  EXPECT_EQ(stored(KeyKind::relay), "tok-1");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-typed");
  EXPECT_EQ(settings().speaker, SpeakerTier::hosted());
}

// The new key must reach the key store as well as the page, for the status check reads it from
// there and would otherwise go on showing "rk-old".
TEST_F(CloudCommands, RotateStoresTheNewKey) {
  store(KeyKind::relay, "tok-9");
  store(KeyKind::relay_restore, "rk-old");
  const Reply rotated = world.call("cloud_rotate_restore_key");
  ASSERT_TRUE(rotated) << rotated.error();
  EXPECT_EQ(rotated->text(), R"("rk-2")");
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-2");
  ASSERT_EQ(requests().size(), 1u);
  EXPECT_EQ(requests()[0].method, "POST");
  EXPECT_EQ(requests()[0].target, "/v1/restore-key/rotate");
  EXPECT_EQ(requests()[0].header("authorization"), "Bearer tok-9");
  EXPECT_EQ(requests()[0].body, "");

  // No member, a number instead of a text, and an array instead of an object all give the same
  // error. The stored key is replaced after a usable reply, so "rk-2" survives all three.
  for (const char* reply : {R"({})", R"({"restore_key":7})", R"(["rk-3"])"}) {
    cloud.replies("POST", "/v1/restore-key/rotate", {FakeReply::text(200, reply)});
    EXPECT_EQ(world.call("cloud_rotate_restore_key").error(), "protocol error: missing restore_key")
        << reply;
  }
  EXPECT_EQ(stored(KeyKind::relay_restore), "rk-2");
}

TEST_F(CloudCommands, DevicesArePassedOnAndRevokeSendsOneSegment) {
  store(KeyKind::relay, "tok-9");
  cloud.replies("GET", "/v1/devices",
                {FakeReply::text(200, R"({"this_device":"dev-1","devices":[)"
                                      R"({"name":"PC","last_seen_at":5,"id":"dev-1"}]})")});
  const Reply devices = world.call("cloud_devices");
  ASSERT_TRUE(devices) << devices.error();
  // The values are passed on unchanged, including `last_seen_at`, which the command does not
  // interpret, but the members come out sorted by name: `devices` before `this_device`, and `id`
  // before `name`.
  EXPECT_EQ(devices->text(),
            R"({"devices":[{"id":"dev-1","last_seen_at":5,"name":"PC"}],"this_device":"dev-1"})");
  EXPECT_EQ(requests().back().header("authorization"), "Bearer tok-9");

  // The id is encoded as a single path segment: "/" becomes %2F and the space %20, while the dots
  // stay. Unencoded, "a/b .." would be split in two and name a different resource.
  cloud.replies("DELETE", "/v1/devices/a%2Fb%20..", {FakeReply::text(200, "{}")});
  const Reply revoked = world.call("cloud_revoke_device", R"({"deviceId":"a/b .."})");
  ASSERT_TRUE(revoked) << revoked.error();
  EXPECT_EQ(revoked->text(), "null");
  EXPECT_EQ(requests().back().method, "DELETE");
  EXPECT_EQ(requests().back().target, "/v1/devices/a%2Fb%20..");
  EXPECT_EQ(requests().back().header("authorization"), "Bearer tok-9");

  cloud.replies("GET", "/v1/devices", {FakeReply::text(200, "")});
  EXPECT_TRUE(world.call("cloud_devices").error().starts_with("protocol error: "));
}

// The three rows separate the two switches. Own-key providers stay as they are, with speaker_auto
// left false; a hosted pair changes both fields; a hosted writer beside an own-key speaker changes
// the writer alone, so the chosen speaker is not handed to the automatic choice.
TEST_F(CloudCommands, UnlinkSwitchesHostedProvidersBack) {
  struct Case {
    WriterTier writer;
    SpeakerTier speaker;
    bool speaker_auto;
    WriterTier writer_after;
    bool speaker_auto_after;
  };
  const std::vector<Case> cases{
      {WriterTier::anthropic_byok("claude-sonnet-4-5"), SpeakerTier::cartesia_byok("sonic-3.6"),
       false, WriterTier::anthropic_byok("claude-sonnet-4-5"), false},
      {WriterTier::hosted(), SpeakerTier::hosted(), false,
       WriterTier::anthropic_byok("claude-haiku-4-5"), true},
      {WriterTier::hosted(), SpeakerTier::eleven_labs_byok("eleven_v3"), false,
       WriterTier::anthropic_byok("claude-haiku-4-5"), false},
  };
  for (const Case& c : cases) {
    store(KeyKind::relay, "tok-9");
    store(KeyKind::relay_restore, "rk-kept");
    SessionSettings before = own_keys_settings();
    before.writer = c.writer;
    before.speaker = c.speaker;
    before.speaker_auto = c.speaker_auto;
    // Installed anew on each pass, since the sign-out of the pass before has changed both the
    // settings and the stored token.
    ASSERT_TRUE(update_settings(world.session(), before));

    const Reply reply = world.call("cloud_unlink");
    ASSERT_TRUE(reply) << reply.error();
    EXPECT_EQ(reply->text(), "null");
    EXPECT_FALSE(stored(KeyKind::relay));
    EXPECT_EQ(stored(KeyKind::relay_restore), "rk-kept");
    // The speaker is left as it was in `before`: in the file even a hosted speaker keeps its
    // entry, and speaker_auto alone changes. For the session's own settings the two changed fields
    // are compared and not the whole record.
    SessionSettings expected = before;
    expected.writer = c.writer_after;
    expected.speaker_auto = c.speaker_auto_after;
    EXPECT_EQ(settings_file(), json::to_text(expected, true));
    // The automatic choice may then have replaced a hosted speaker.
    EXPECT_EQ(settings().writer, expected.writer);
    EXPECT_EQ(settings().speaker_auto, expected.speaker_auto);
  }
  // Signing out is local: in three sign-outs the service is told nothing.
  EXPECT_TRUE(requests().empty());

  // A key store that refuses: nothing else changes.
  ASSERT_TRUE(update_settings(world.session(), testing::arena_settings()));
  world.credentials->fail = true;
  // The last pass already removed the token, yet the refusal is still reported: the deletion is
  // put to the store whether or not there is an entry. It comes before the switch, so the settings
  // stay untouched.
  EXPECT_EQ(world.call("cloud_unlink").error(), "store locked");
  EXPECT_EQ(json::to_text(settings()), json::to_text(testing::arena_settings()));
}

// Signed out while the settings name a persona that is gone (its file removed and the
// content reloaded): the settings are refused, and the hosted writer and speaker built
// with the deleted token go all the same.
TEST_F(CloudCommands, UnlinkWithRefusedSettingsStillTakesTheHostedProvidersAway) {
  // The persona has to exist and be loaded before run_hosted, because settings that name an
  // unknown persona are refused. Removing the file and reloading afterwards leaves the session
  // with settings that were valid when installed and would be refused now.
  const std::filesystem::path gamma = world.roots.back() / "personas" / "gamma.json";
  testing::write_file(gamma, testing::persona_json("gamma", "Gamma", ""));
  ASSERT_TRUE(reload_content(world.session()));
  store(KeyKind::relay, "tok-9");
  SessionSettings gamma_settings = own_keys_settings();
  gamma_settings.persona_id = "gamma";
  ASSERT_TRUE(run_hosted(gamma_settings));
  const SessionSettings before = settings();
  std::filesystem::remove(gamma);
  ASSERT_TRUE(reload_content(world.session()));

  // The command fails with the settings' error, but the token was deleted before that and stays
  // deleted. The settings still name the hosted writer and speaker; it is the rebuilding without a
  // token that takes the providers away.
  EXPECT_EQ(world.call("cloud_unlink").error(), "unknown persona 'gamma'");
  EXPECT_FALSE(stored(KeyKind::relay));
  EXPECT_EQ(settings(), before);
  EXPECT_TRUE(testing::eventually([&] {
    return world.session().providers.writer.get() == nullptr &&
           world.session().providers.speaker.get() == nullptr;
  }));
}

// The viewer switch of the settings keeps the service's mute of the channel in step.
struct ViewerMuteSync : ::testing::Test, CloudWorld {
  // The channel has spaces around it and a capital letter, while the tests expect calls for
  // "chan", so they also check the trimming and lower-casing. Static, because the constructor
  // calls it to make the argument for CloudWorld, before any part of the object exists.
  static SessionSettings viewers_on() {
    SessionSettings s = own_keys_settings();
    s.viewer_triggers = true;
    s.viewer_channel = "  Chan ";
    return s;
  }
  ViewerMuteSync() : CloudWorld(viewers_on()) {}

  Reply set(const SessionSettings& s) {
    json::Object args;
    args.set("settings", json::to_value(s));
    return world.call("set_settings", json::Value(std::move(args)));
  }
  // Keeps just the mute calls, in the order received, so that other traffic of the session to the
  // same service cannot upset the counts.
  std::vector<RecordedRequest> mutes() {
    std::vector<RecordedRequest> out;
    for (const RecordedRequest& r : requests())
      if (r.path().ends_with("/mute")) out.push_back(r);
    return out;
  }
};

TEST_F(ViewerMuteSync, SwitchingViewersOffMutesTheOldChannel) {
  // No token: nothing is sent.
  SessionSettings off = viewers_on();
  off.viewer_triggers = false;
  ASSERT_TRUE(set(off));
  ASSERT_TRUE(set(viewers_on()));

  store(KeyKind::relay, "tok-9");
  cloud.replies("POST", "/v1/channels/chan/mute", {FakeReply::text(200, R"({"muted":true})")});
  ASSERT_TRUE(set(off));
  // The settings command replies without waiting for the mute, so the test waits for the request
  // to arrive before it counts.
  ASSERT_TRUE(cloud.server().wait_requests(1));
  ASSERT_EQ(mutes().size(), 1u);
  EXPECT_EQ(mutes()[0].target, "/v1/channels/chan/mute");
  EXPECT_EQ(mutes()[0].body, R"({"muted":true})");
  EXPECT_EQ(mutes()[0].header("authorization"), "Bearer tok-9");

  // Back on, with a new channel: that one is un-muted.
  SessionSettings other = viewers_on();
  other.viewer_channel = "Other";
  cloud.replies("POST", "/v1/channels/other/mute", {FakeReply::text(200, R"({"muted":false})")});
  ASSERT_TRUE(set(other));
  ASSERT_TRUE(cloud.server().wait_requests(2));
  EXPECT_TRUE(testing::eventually([&] { return mutes().size() == 2; }));
  EXPECT_EQ(mutes().back().body, R"({"muted":false})");

  // Off with an empty channel: nothing.
  SessionSettings blank = other;
  // A single space is empty once trimmed, which leaves no channel to put into the path. Neither
  // taking this channel nor switching the viewers off with it may add a call.
  blank.viewer_channel = " ";
  ASSERT_TRUE(set(blank));
  blank.viewer_triggers = false;
  ASSERT_TRUE(set(blank));
  EXPECT_EQ(mutes().size(), 2u);
}

TEST_F(ViewerMuteSync, ChangesMadeBeforeTheKeyringAnswersAreSentInTheOrderMade) {
  // A keyring that has not answered yet holds the token until the test lets it answer.
  auto held = std::make_shared<testing::MemoryCredentialStore>();
  held->entries[std::string(key_kind_entry(KeyKind::relay))] = "tok-9";
  std::promise<void> answer;
  // Shared, because the read hook may run more than once and each run needs to wait on the same
  // answer. The wait ends after 10 s, so a test that stops early does not leave a reader blocked
  // for good.
  const std::shared_future<void> answered = answer.get_future().share();
  held->on_read = [answered] { answered.wait_for(10s); };
  // Keeps the endpoints, so calls still go to the same service, and reads its keys on the
  // fixture's key lane. That lets the three settings changes below return while the read is held
  // up.
  world.state->providers = ProviderSetup::create(
      KeyStore(held), world.folder, world.state->providers->endpoints(), world.key_lane);
  cloud.replies(
      "POST", "/v1/channels/chan/mute",
      {FakeReply::text(200, R"({"muted":true})"), FakeReply::text(200, R"({"muted":false})"),
       FakeReply::text(200, R"({"muted":true})")});
  SessionSettings off = viewers_on();
  off.viewer_triggers = false;
  ASSERT_TRUE(set(off));
  ASSERT_TRUE(set(viewers_on()));
  ASSERT_TRUE(set(off));
  // The changes are accepted, but without knowing the token there is nothing to send them with, so
  // they wait.
  EXPECT_TRUE(mutes().empty());

  answer.set_value();
  // The three changes alternate between muted and not muted, so sending them out of order would
  // show in the bodies. Sending the final state alone would give one call instead of three.
  ASSERT_TRUE(testing::eventually([&] { return mutes().size() == 3; }));
  EXPECT_EQ(mutes()[0].body, R"({"muted":true})");
  EXPECT_EQ(mutes()[1].body, R"({"muted":false})");
  EXPECT_EQ(mutes()[2].body, R"({"muted":true})");
  EXPECT_EQ(mutes()[2].header("authorization"), "Bearer tok-9");
}

// The mute runs beside the settings change and cannot undo it: the command succeeds and the new
// settings stay. The warning names the wanted state and the service's message, but not the token.
TEST_F(ViewerMuteSync, AFailedMuteOnlyWarns) {
  store(KeyKind::relay, "tok-9");
  cloud.replies("POST", "/v1/channels/chan/mute",
                {FakeReply::text(500, error_body("internal", "mute store down"))});
  SessionSettings off = viewers_on();
  off.viewer_triggers = false;
  const Reply reply = set(off);
  ASSERT_TRUE(reply) << reply.error();
  // Waits for the warning, since it is written after the command has replied, and takes the log
  // text for the other checks only then.
  EXPECT_TRUE(testing::eventually(
      [&] { return logs.text().find("relay mute sync failed") != std::string::npos; }));
  const std::string logged = logs.text();
  EXPECT_NE(logged.find("provider returned 500: mute store down"), std::string::npos) << logged;
  EXPECT_NE(logged.find("muted=true"), std::string::npos) << logged;
  EXPECT_EQ(logged.find("tok-9"), std::string::npos);
  EXPECT_EQ(settings(), off);
}

// A token from the environment: a refusal deletes the stored entry, but the next check
// asks again with the environment's token.
struct EnvironmentToken : ::testing::Test, CloudWorld {
  // Hands the token to CloudWorld, which sets the variable before the fixture is built.
  EnvironmentToken() : CloudWorld(own_keys_settings(), "tok-env") {}
};

TEST_F(EnvironmentToken, ARefusalDeletesOnlyTheStoredEntry) {
  store(KeyKind::relay, "tok-stored");
  cloud.replies("GET", "/v1/me",
                {FakeReply::text(401, error_body("unauthorized", "no")),
                 FakeReply::text(200, FakeHostedAccount::account_json())});
  // The refusal reports this device as not linked and removes "tok-stored", though the variable
  // still holds "tok-env". The second check shows the result: it finds that token, sends it and is
  // linked again.
  const Reply first = world.call("cloud_status");
  ASSERT_TRUE(first) << first.error();
  EXPECT_FALSE(first->find("linked")->as_bool());
  EXPECT_FALSE(stored(KeyKind::relay));
  const Reply second = world.call("cloud_status");
  ASSERT_TRUE(second) << second.error();
  EXPECT_TRUE(second->find("linked")->as_bool());
  ASSERT_EQ(requests().size(), 2u);
  EXPECT_EQ(requests()[1].header("authorization"), "Bearer tok-env");
}

}  // namespace
}  // namespace kestrelon::commands
