// The key store on a real Secret Service: gnome-keyring on a private session bus.
#include <chrono>

#include <gtest/gtest.h>

#include "shell/key_store.hpp"
#include "shell/secret_service.hpp"
#include "testing/desktop_session.hpp"
#include "testing/piped_program.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::ScopedEnv;

// Runs the cases against one shared desktop session. Because the service outlives each case, SetUp
// empties the entries of all key kinds, and each case starts without stored keys.
class SecretServiceKeys : public ::testing::Test {
 protected:
  // GLib keeps one session-bus connection per process: one service for every case.
  static void SetUpTestSuite() {
    // An ASSERT that fails here only leaves this function, with `desktop_` still null; SetUp
    // checks for that.
    auto session = DesktopSession::start({.keyring = true, .width = 320, .height = 240});
    ASSERT_TRUE(session) << session.error();
    // Ownership passes to the static raw pointer, and TearDownTestSuite deletes it after the last
    // case.
    desktop_ = std::move(*session).release();
    desktop_->apply();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    for (KeyKind kind : kAllKeyKinds) {
      // A variable set on the developer's machine would win over the stored key and hide what the
      // service returns. The guards stay in `env_` for as long as the fixture lives.
      env_.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
      ASSERT_TRUE(keys_.delete_key(kind));
    }
  }

  // Runs a program of the desktop's own against the service; its output lines.
  std::vector<std::string> run(const std::vector<std::string>& argv) {
    auto tool = testing::PipedProgram::start(argv, desktop_->env());
    EXPECT_TRUE(tool) << tool.error();
    // A function that returns a value cannot use ASSERT, so the failure is recorded above and an
    // empty result returned.
    if (!tool) return {};
    (*tool)->close_stdin();
    std::vector<std::string> lines;
    // The output is read to its end before wait(), since a program blocked on a full pipe would
    // never exit.
    while (auto line = (*tool)->next_line())
      lines.push_back(*line);
    EXPECT_EQ((*tool)->wait(), 0) << (*tool)->err();
    return lines;
  }
  // The secret and label that secret-tool finds under the attributes.
  std::optional<std::string> found(std::string_view user, std::string_view what = "secret") {
    for (const std::string& line :
         run({"secret-tool", "search", "--all", "service", "com.fernhollow.kestrelon", "username",
              std::string(user)})) {
      // For `what` = "label" the prefix is "label = ", so the line "label = Kestrelon:
      // cartesia_api_key" yields "Kestrelon: cartesia_api_key". The first matching line wins.
      const std::string prefix = std::string(what) + " = ";
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

  static inline DesktopSession* desktop_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  // Made anew for each case, after SetUpTestSuite has applied the desktop's session.
  KeyStore keys_{secret_service_store()};
};

// Results are checked through KeyStore and also with secret-tool, which looks entries up by
// service and user name. An entry filed under other attributes would pass the first check and fail
// the second.
TEST_F(SecretServiceKeys, StoreReadReplaceAndDelete) {
  EXPECT_EQ(keys_.read_key(KeyKind::cartesia), std::nullopt);
  ASSERT_TRUE(keys_.store_key(KeyKind::cartesia, "  ck-one  "));
  EXPECT_EQ(keys_.read_key(KeyKind::cartesia), "ck-one");
  EXPECT_EQ(found("cartesia_api_key"), "ck-one");
  EXPECT_EQ(found("cartesia_api_key", "label"), "Kestrelon: cartesia_api_key");
  ASSERT_TRUE(keys_.store_key(KeyKind::cartesia, "ck-two"));
  EXPECT_EQ(keys_.read_key(KeyKind::cartesia), "ck-two");
  // Kinds do not share an entry.
  EXPECT_EQ(keys_.read_key(KeyKind::eleven_labs), std::nullopt);
  ASSERT_TRUE(keys_.store_key(KeyKind::cartesia, "   "));
  EXPECT_EQ(keys_.read_key(KeyKind::cartesia), std::nullopt);
  EXPECT_EQ(found("cartesia_api_key"), std::nullopt);
  EXPECT_TRUE(keys_.delete_key(KeyKind::cartesia));
  // The second removal finds no entry and must still succeed.
  EXPECT_TRUE(keys_.delete_key(KeyKind::cartesia));
}

TEST_F(SecretServiceKeys, EnvironmentWinsOverTheStoredKey) {
  ASSERT_TRUE(keys_.store_key(KeyKind::anthropic, "sk-stored"));
  {
    ScopedEnv env("ANTHROPIC_API_KEY", " sk-env ");
    EXPECT_EQ(keys_.read_key(KeyKind::anthropic), " sk-env ");
    // Storing while the variable is set must reach the service, although the next read still
    // returns the variable's value.
    ASSERT_TRUE(keys_.store_key(KeyKind::anthropic, "sk-newer"));
    EXPECT_EQ(keys_.read_key(KeyKind::anthropic), " sk-env ");
  }
  {
    ScopedEnv blank("ANTHROPIC_API_KEY", "   ");
    // A blank variable does not win, so this read shows that "sk-newer" was stored in the block
    // above.
    EXPECT_EQ(keys_.read_key(KeyKind::anthropic), "sk-newer");
  }
}

TEST_F(SecretServiceKeys, KeysStoredByHandAreFoundAndBlankOnesAreAbsent) {
  auto tool =
      testing::PipedProgram::start({"secret-tool", "store", "--label=by hand", "service",
                                    "com.fernhollow.kestrelon", "username", "openai_api_key"},
                                   desktop_->env());
  ASSERT_TRUE(tool) << tool.error();
  // secret-tool reads the secret from its standard input until it ends.
  (*tool)->close_stdin();
  // The program has to finish before the read below, or the missing key could simply mean that the
  // entry was not there yet.
  ASSERT_EQ((*tool)->wait(), 0) << (*tool)->err();
  EXPECT_EQ(keys_.read_key(KeyKind::open_ai), std::nullopt);  // an empty secret
}

// Last: the login keyring is locked, and nobody can answer the unlock prompt.
TEST_F(SecretServiceKeys, ZLockedKeyringIsAnErrorWithinTheLimit) {
  // Stored while the keyring is still open, so that the absent result at the end comes from the
  // lock and not from a missing entry.
  ASSERT_TRUE(keys_.store_key(KeyKind::obs, "pw"));
  run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
       "['/org/freedesktop/secrets/collection/login']"});
  KeyStore keys(secret_service_store(2s));
  const auto start = std::chrono::steady_clock::now();
  auto stored = keys.store_key(KeyKind::obs, "pw-2");
  EXPECT_FALSE(stored);
  if (!stored) {
    // The error text may reach a log, so it must not contain the secret that was being stored.
    EXPECT_EQ(stored.error().find("pw-2"), std::string::npos) << stored.error();
  }
  EXPECT_EQ(keys.read_key(KeyKind::obs), std::nullopt);
  // One store and one read at up to 2 seconds each make 4 seconds, which leaves a second to spare.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

}  // namespace
}  // namespace kestrelon
