// The key store on a real Secret Service: gnome-keyring on a private session bus.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include "shell/keys/key_store.hpp"
#include "shell/keys/secret_service.hpp"
#include "testing/desktop_session.hpp"
#include "testing/eventually.hpp"
#include "testing/outside_component.hpp"
#include "testing/piped_program.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::DesktopSession;
using testing::ScopedEnv;

// What GLib and the libraries on it (GIO, libsecret) complain of while the cases run:
// each warning or critical, which it also writes as ever. Set once for the process.
std::mutex g_complaints_mutex;
std::string g_complaints;

GLogWriterOutput note_complaint(GLogLevelFlags level, const GLogField* fields, gsize n,
                                gpointer data) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_WARNING)) != 0) {
    std::string line;
    for (gsize i = 0; i < n; ++i) {
      const std::string_view key = fields[i].key;
      if ((key == "GLIB_DOMAIN" || key == "MESSAGE") && fields[i].length < 0)
        line += std::string(static_cast<const char*>(fields[i].value)) + " ";
    }
    std::lock_guard lock(g_complaints_mutex);
    g_complaints += line + "\n";
  }
  return g_log_writer_default(level, fields, n, data);
}

// What was complained of since the last call.
std::string take_complaints() {
  std::lock_guard lock(g_complaints_mutex);
  return std::exchange(g_complaints, std::string());
}

constexpr std::string_view kPassword = "kestrel pass";

class SecretServiceKeys : public ::testing::Test {
 protected:
  // GLib keeps one session-bus connection per process: one service for every case.
  static void SetUpTestSuite() {
    static std::once_flag writer;
    std::call_once(writer, [] { g_log_set_writer_func(&note_complaint, nullptr, nullptr); });
    // A password that the keyring's prompt can take, typed.
    auto session = DesktopSession::start(
        {.keyring = true, .keyring_password = std::string(kPassword), .width = 320, .height = 240});
    ASSERT_TRUE(session) << session.error();
    desktop_ = std::move(*session).release();
    desktop_->apply();
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // No keyring case, however it ends, leaves a GLib warning or critical in the log.
  void TearDown() override {
    // A late callback of a call given up on would complain after the case's end.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(take_complaints(), "");
  }

  void SetUp() override {
    (void)take_complaints();
    ASSERT_NE(desktop_, nullptr);
    // A keyring that a case before left locked keeps what it holds: removing it would
    // ask for its unlock.
    const bool open = keys_.snapshot().keyring == KeyringState::open;
    for (KeyKind kind : kAllKeyKinds) {
      env_.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
      if (open) {
        ASSERT_TRUE(keys_.delete_key(kind));
      }
    }
  }

  // The keyring ended and started again with this unlock password (a wrong one leaves
  // the login keyring locked from its start).
  static void restart_keyring(const std::string& password) {
    desktop_->stop_keyring();
    ASSERT_TRUE(desktop_->start_keyring(password));
  }
  static std::filesystem::path keyrings() { return desktop_->home() / ".local/share/keyrings"; }
  // A call that waits for the keyring's prompt, with every prompt that shows meanwhile
  // answered with the password (a keyring whose login unlock failed at its start may show
  // one of its own first); what it returned, or nothing after a bounded wait.
  template <class T>
  std::optional<T> answering_prompts(std::future<T>& call, std::string_view password) {
    for (int i = 0; i < 4 && call.wait_for(0s) != std::future_status::ready; ++i) {
      if (run_status({"timeout", "20", "xdotool", "search", "--sync", "--onlyvisible", "--name",
                      "Unlock"}) == 0) {
        run_status({"xdotool", "type", "--delay", "20", std::string(password)});
        run_status({"xdotool", "key", "Return"});
      }
      call.wait_for(5s);
    }
    if (call.wait_for(10s) != std::future_status::ready) return std::nullopt;
    return call.get();
  }
  int run_status(const std::vector<std::string>& argv) {
    auto tool = testing::PipedProgram::start(argv, desktop_->env());
    if (!tool) return -1;
    (*tool)->close_stdin();
    while ((*tool)->next_line()) {
    }
    return (*tool)->wait();
  }

  // Runs a program of the desktop's own against the service; its output lines.
  std::vector<std::string> run(const std::vector<std::string>& argv) {
    auto tool = testing::PipedProgram::start(argv, desktop_->env());
    EXPECT_TRUE(tool) << tool.error();
    if (!tool) return {};
    (*tool)->close_stdin();
    std::vector<std::string> lines;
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
      const std::string prefix = std::string(what) + " = ";
      if (line.starts_with(prefix)) return line.substr(prefix.size());
    }
    return std::nullopt;
  }

  static inline DesktopSession* desktop_ = nullptr;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  KeyStore keys_{secret_service_store()};
};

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
  EXPECT_TRUE(keys_.delete_key(KeyKind::cartesia));
}

TEST_F(SecretServiceKeys, EnvironmentWinsOverTheStoredKey) {
  ASSERT_TRUE(keys_.store_key(KeyKind::anthropic, "sk-stored"));
  {
    ScopedEnv env("ANTHROPIC_API_KEY", " sk-env ");
    EXPECT_EQ(keys_.read_key(KeyKind::anthropic), " sk-env ");
    ASSERT_TRUE(keys_.store_key(KeyKind::anthropic, "sk-newer"));
    EXPECT_EQ(keys_.read_key(KeyKind::anthropic), " sk-env ");
  }
  {
    ScopedEnv blank("ANTHROPIC_API_KEY", "   ");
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
  ASSERT_EQ((*tool)->wait(), 0) << (*tool)->err();
  // Stored behind the key store's back: seen once it is asked again.
  keys_.refresh();
  EXPECT_EQ(keys_.read_key(KeyKind::open_ai), std::nullopt);  // an empty secret
  EXPECT_EQ(keys_.snapshot().keyring, KeyringState::open);
}

// The pid of the program that owns the Secret Service's name on the bus.
pid_t keyring_owner(const std::vector<std::string>& reply) {
  // "(uint32 1234,)"
  for (const std::string& line : reply) {
    const auto at = line.find("uint32 ");
    if (at != std::string::npos) return static_cast<pid_t>(std::stol(line.substr(at + 7)));
  }
  return -1;
}

// A keyring that stops answering (as after a suspend): one read gives up within the
// limit and says so; the key is unknown, not absent; once it answers, a refresh finds it.
TEST_F(SecretServiceKeys, YStoppedKeyringGivesNoAnswerOnceWithinTheLimit) {
  ASSERT_TRUE(keys_.store_key(KeyKind::eleven_labs, "el-stored"));
  const pid_t owner = keyring_owner(
      run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
           "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID",
           "org.freedesktop.secrets"}));
  ASSERT_GT(owner, 0);
  KeyStore keys(secret_service_store(1500ms));
  ASSERT_EQ(::kill(owner, SIGSTOP), 0);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.read_key(KeyKind::eleven_labs), std::nullopt);
  for (KeyKind kind : kAllKeyKinds)
    (void)keys.read_key(kind);
  const KeySnapshot known = keys.snapshot();
  const auto waited = std::chrono::steady_clock::now() - start;
  ::kill(owner, SIGCONT);
  EXPECT_EQ(known.keyring, KeyringState::no_answer);
  EXPECT_EQ(known.reason, "the keyring did not answer within 1500 ms");
  EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::eleven_labs)].state,
            KeyKnowledge::State::unknown);
  EXPECT_LT(waited, 2500ms);
  keys.refresh();
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::open);
  EXPECT_EQ(keys.snapshot().reason, "");
  EXPECT_EQ(keys.read_key(KeyKind::eleven_labs), "el-stored");
}

KeyKnowledge::State state_of(const KeySnapshot& known, KeyKind kind) {
  return known.kinds[static_cast<std::size_t>(kind)].state;
}

// A login keyring locked from the daemon's start (a desktop with automatic login): its
// items show only hashed attributes, and it reads as locked, every kind unknown, never
// as empty. With nobody to answer the prompt a removal removes nothing and says so, and
// an unlock says it did not happen; once the keyring is opened outside, a read gives
// every key back.
TEST_F(SecretServiceKeys, XKeyringLockedFromItsStartIsLockedAndRemovesNothingUnasked) {
  ASSERT_TRUE(keys_.store_key(KeyKind::obs, "pw-kept"));
  ASSERT_TRUE(keys_.store_key(KeyKind::relay, "tok-kept"));
  restart_keyring("wrong");
  KeyStore keys(secret_service_store(2s, 2s));
  const KeySnapshot known = keys.snapshot();
  EXPECT_EQ(known.keyring, KeyringState::locked);
  EXPECT_EQ(known.reason, "the keyring is locked");
  for (KeyKind kind : kAllKeyKinds)
    EXPECT_EQ(state_of(known, kind), KeyKnowledge::State::unknown) << key_kind_name(kind);

  auto removed = keys.delete_key(KeyKind::obs);
  ASSERT_FALSE(removed);
  EXPECT_TRUE(removed.error().starts_with("The keyring was not unlocked: ")) << removed.error();
  EXPECT_EQ(state_of(keys.snapshot(), KeyKind::obs), KeyKnowledge::State::unknown);
  auto unlocked = keys.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().starts_with("The keyring was not unlocked: ")) << unlocked.error();
  restart_keyring(std::string(kPassword));
  keys.refresh();
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::open);
  EXPECT_EQ(keys.read_key(KeyKind::obs), "pw-kept");
  EXPECT_EQ(keys.read_key(KeyKind::relay), "tok-kept");
}

// Our keys in a second collection, locked, beside an open default one: the read says
// locked, and an unlock that cannot open that collection says so rather than nothing.
TEST_F(SecretServiceKeys, XKeysInASecondLockedCollectionAreLockedAndUnlockSaysWhatItCouldNotOpen) {
  ASSERT_TRUE(keys_.store_key(KeyKind::cartesia, "ck-second"));
  desktop_->stop_keyring();
  std::filesystem::rename(keyrings() / "login.keyring", keyrings() / "second.keyring");
  // A new, empty login keyring is made and opened; the second one loads locked.
  ASSERT_TRUE(desktop_->start_keyring(std::string(kPassword)));
  KeyStore keys(secret_service_store(2s, 2s));
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::locked);
  EXPECT_EQ(state_of(keys.snapshot(), KeyKind::cartesia), KeyKnowledge::State::unknown);
  auto unlocked = keys.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().starts_with("The keyring was not unlocked: ")) << unlocked.error();
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::locked);

  desktop_->stop_keyring();
  std::filesystem::rename(keyrings() / "second.keyring", keyrings() / "login.keyring");
  ASSERT_TRUE(desktop_->start_keyring(std::string(kPassword)));
  keys.refresh();
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-second");
}

// Last: the login keyring is locked, and nobody can answer the unlock prompt. The key it
// holds is known to be there but locked, not absent; saving asks for the unlock first
// and says plainly that it did not happen.
TEST_F(SecretServiceKeys, ZLockedKeyringIsSaidAndItsUnlockIsAskedFor) {
  ASSERT_TRUE(keys_.store_key(KeyKind::obs, "pw"));
  run({"gdbus", "call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
       "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.Lock",
       "['/org/freedesktop/secrets/collection/login']"});
  KeyStore keys(secret_service_store(2s, 2s));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.read_key(KeyKind::obs), std::nullopt);
  const KeySnapshot known = keys.snapshot();
  EXPECT_EQ(known.keyring, KeyringState::locked);
  EXPECT_EQ(known.reason, "the keyring is locked");
  EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::obs)].state,
            KeyKnowledge::State::unknown);
  auto stored = keys.store_key(KeyKind::obs, "pw-2");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("The keyring was not unlocked: ")) << stored.error();
  EXPECT_EQ(stored.error().find("pw-2"), std::string::npos) << stored.error();
  auto unlocked = keys.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_TRUE(unlocked.error().starts_with("The keyring was not unlocked: ")) << unlocked.error();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
}

// The pid of the program that owns a name on the desktop's bus; -1 when none does.
pid_t owner_of(const std::string& name, const testing::DesktopSession& desktop) {
  auto tool =
      testing::PipedProgram::start({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus",
                                    "--object-path", "/org/freedesktop/DBus", "--method",
                                    "org.freedesktop.DBus.GetConnectionUnixProcessID", name},
                                   desktop.env());
  if (!tool) return -1;
  (*tool)->close_stdin();
  std::vector<std::string> lines;
  while (auto line = (*tool)->next_line())
    lines.push_back(*line);
  (*tool)->wait();
  return keyring_owner(lines);
}

// After the locked case: the keyring's prompt now shows on the desktop's screen, and
// nobody answers it. At the limit the unlock says so, and the keyring goes on (locked);
// when the prompter goes away meanwhile, the unlock ends at once and says so; neither
// leaves a GLib critical behind.
TEST_F(SecretServiceKeys, ZZAnUnansweredUnlockPromptEndsInPlainWordsAndQuietly) {
  if (!std::filesystem::exists("/usr/libexec/gcr-prompter"))
    KESTRELON_MISSING_COMPONENT("no gcr-prompter (package gcr) to show the keyring's prompt");
  run({"gdbus", "call", "--session", "--dest", "org.freedesktop.DBus", "--object-path",
       "/org/freedesktop/DBus", "--method", "org.freedesktop.DBus.UpdateActivationEnvironment",
       "{'DISPLAY': '" + desktop_->display() + "'}"});
  // The prompt shows, and its prompter ends while it shows.
  KeyStore patient(secret_service_store(2s, 60s));
  ASSERT_EQ(patient.snapshot().keyring, KeyringState::locked);
  auto asked = std::async(std::launch::async, [&patient] { return patient.unlock(); });
  pid_t prompter = -1;
  ASSERT_TRUE(testing::eventually(
      [&] { return (prompter = owner_of("org.gnome.keyring.SystemPrompter", *desktop_)) > 0; },
      20s));
  // Shown: the prompter has asked the keyring for the prompt's text.
  std::this_thread::sleep_for(1s);
  ASSERT_EQ(::kill(prompter, SIGKILL), 0);
  ASSERT_EQ(asked.wait_for(20s), std::future_status::ready);
  auto gone = asked.get();
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(),
            "The keyring was not unlocked: its prompt was dismissed or is not available");
  EXPECT_EQ(take_complaints(), "");

  // The prompt again, and nobody answers it: at the limit the unlock says so, and the
  // keyring is there as it was, locked.
  KeyStore keys(secret_service_store(2s, 3s));
  ASSERT_EQ(keys.snapshot().keyring, KeyringState::locked);
  const auto start = std::chrono::steady_clock::now();
  auto unlocked = keys.unlock();
  ASSERT_FALSE(unlocked);
  EXPECT_EQ(unlocked.error(),
            "The keyring was not unlocked: nobody answered its prompt within 3 s");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::locked);
}

// After the prompt cases, the keyring's prompt shows and is answered by typing its
// password. A removal on the locked keyring asks for the unlock, then removes, and the
// key is gone; a save on a keyring locked from its start unlocks it and every key shows;
// an unlock opens the second collection that holds our keys, and every key in it shows
// at once.
TEST_F(SecretServiceKeys, ZZZAnsweredPromptsRemoveForRealAndOpenTheCollectionThatHoldsOurKeys) {
  if (!std::filesystem::exists("/usr/libexec/gcr-prompter"))
    KESTRELON_MISSING_COMPONENT("no gcr-prompter (package gcr) to show the keyring's prompt");
  // Left locked by the cases before, holding the OBS password.
  KeyStore keys(secret_service_store(2s, 30s));
  ASSERT_EQ(keys.snapshot().keyring, KeyringState::locked);
  auto removing = std::async(std::launch::async, [&keys] { return keys.delete_key(KeyKind::obs); });
  auto removed = answering_prompts(removing, kPassword);
  ASSERT_TRUE(removed) << "no answer";
  ASSERT_TRUE(*removed) << removed->error();
  EXPECT_EQ(found("obs_websocket_password"), std::nullopt);
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::open);
  EXPECT_EQ(state_of(keys.snapshot(), KeyKind::obs), KeyKnowledge::State::absent);

  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ck-second"));
  ASSERT_TRUE(keys.store_key(KeyKind::eleven_labs, "el-second"));
  desktop_->stop_keyring();
  std::filesystem::rename(keyrings() / "login.keyring", keyrings() / "second.keyring");
  ASSERT_TRUE(desktop_->start_keyring(std::string(kPassword)));
  keys.refresh();
  ASSERT_EQ(keys.snapshot().keyring, KeyringState::locked);
  auto unlocking = std::async(std::launch::async, [&keys] { return keys.unlock(); });
  auto unlocked = answering_prompts(unlocking, kPassword);
  ASSERT_TRUE(unlocked) << "no answer";
  ASSERT_TRUE(*unlocked) << unlocked->error();
  const KeySnapshot known = keys.snapshot();
  EXPECT_EQ(known.keyring, KeyringState::open);
  EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::cartesia)].value, "ck-second");
  EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::eleven_labs)].value, "el-second");

  // A save through the prompt of a keyring locked from its start (the login one, where
  // saves go): the keys it held show at once beside the one saved, and those of the
  // second collection, locked too, stay unknown.
  ASSERT_TRUE(keys.store_key(KeyKind::anthropic, "sk-held"));
  restart_keyring("wrong");
  KeyStore saver(secret_service_store(2s, 30s));
  ASSERT_EQ(saver.snapshot().keyring, KeyringState::locked);
  auto saving = std::async(std::launch::async,
                           [&saver] { return saver.store_key(KeyKind::open_ai, "sk-oa-new"); });
  auto saved = answering_prompts(saving, kPassword);
  ASSERT_TRUE(saved) << "no answer";
  ASSERT_TRUE(*saved) << saved->error();
  EXPECT_EQ(saver.snapshot().keyring, KeyringState::locked);
  EXPECT_EQ(state_of(saver.snapshot(), KeyKind::cartesia), KeyKnowledge::State::unknown);
  EXPECT_EQ(saver.read_key(KeyKind::anthropic), "sk-held");
  EXPECT_EQ(saver.read_key(KeyKind::open_ai), "sk-oa-new");
}

}  // namespace
}  // namespace kestrelon
