#include "shell/keys/key_store.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "shell/keys/secret_service.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon {
namespace {

using testing::MemoryCredentialStore;
using testing::ScopedEnv;

TEST(KeyStore, EnvironmentWinsWhenNotBlankAndIsUsedUntrimmed) {
  struct Case {
    const char* env;  // nullptr: unset
    const char* stored;
    std::optional<std::string> read;
  };
  const Case cases[] = {
      {" sk-env ", "sk-stored", " sk-env "},
      {"   ", "sk-stored", "sk-stored"},
      {"\t\n", nullptr, std::nullopt},
      {"", "sk-stored", "sk-stored"},
      {nullptr, "sk-stored", "sk-stored"},
      {nullptr, "  ", std::nullopt},           // a stored blank reads as absent
      {nullptr, " sk-x ", " sk-x "},           // a stored value is used as stored
      {"\xff\xfe", "sk-stored", "sk-stored"},  // not UTF-8: falls through
      {"\u3000", "sk-stored", "sk-stored"},    // ideographic space is white space
  };
  for (const Case& c : cases) {
    auto memory = std::make_shared<MemoryCredentialStore>();
    if (c.stored) memory->entries["anthropic_api_key"] = c.stored;
    KeyStore keys(memory);
    ScopedEnv env("ANTHROPIC_API_KEY", c.env);
    EXPECT_EQ(keys.read_key(KeyKind::anthropic), c.read) << (c.env ? c.env : "(unset)");
  }
}

TEST(KeyStore, StoreTrimsBlankDeletesAndEnvironmentStillWins) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  KeyStore keys(memory);
  ScopedEnv unset("CARTESIA_API_KEY", nullptr);
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "  ck-1 \n"));
  EXPECT_EQ(memory->entries.at("cartesia_api_key"), "ck-1");
  EXPECT_EQ(memory->labels.at("cartesia_api_key"), "Kestrelon: cartesia_api_key");
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-1");
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ck-2"));
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-2");
  {
    ScopedEnv env("CARTESIA_API_KEY", "ck-env");
    ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ck-3"));
    EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-env");
    EXPECT_EQ(memory->entries.at("cartesia_api_key"), "ck-3");
  }
  // A value far past any real key is refused, and the stored one stays.
  EXPECT_EQ(keys.store_key(KeyKind::cartesia, std::string(kMaxKeyBytes + 1, 'k')).error(),
            "the key is too long (more than 4096 bytes)");
  EXPECT_EQ(memory->entries.at("cartesia_api_key"), "ck-3");
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, std::string(kMaxKeyBytes, 'k')));
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "   "));
  EXPECT_FALSE(memory->entries.contains("cartesia_api_key"));
  EXPECT_TRUE(keys.delete_key(KeyKind::cartesia));
  EXPECT_TRUE(keys.delete_key(KeyKind::cartesia));
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), std::nullopt);
}

TEST(KeyStore, EveryKindUsesItsOwnEntryAndVariable) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  KeyStore keys(memory);
  for (KeyKind kind : kAllKeyKinds) {
    ScopedEnv unset(std::string(key_kind_env(kind)), nullptr);
    ASSERT_TRUE(keys.store_key(kind, std::string(key_kind_name(kind)) + "-secret"));
    EXPECT_EQ(keys.read_key(kind), std::string(key_kind_name(kind)) + "-secret");
  }
  EXPECT_EQ(memory->entries.size(), 7u);
  EXPECT_EQ(memory->entries.at("kestrelon_device_token"), "relay-secret");
  EXPECT_EQ(memory->entries.at("obs_websocket_password"), "obs-secret");
}

// Taken at start, the variables leave the environment (nothing started later inherits
// them) and still win over the stored keys, with the same rules as when read live.
TEST(KeyStore, TakenVariablesLeaveTheEnvironmentAndStillWin) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["anthropic_api_key"] = "sk-stored";
  memory->entries["openai_api_key"] = "oa-stored";
  memory->entries["cartesia_api_key"] = "ca-stored";
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (KeyKind kind : kAllKeyKinds)
    env.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
  ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-env");
  ScopedEnv openai("OPENAI_API_KEY", "  ");
  ScopedEnv device("KESTRELON_DEVICE_TOKEN", "dev-env");
  ScopedEnv restore("KESTRELON_RESTORE_KEY", "\xff");
  ScopedEnv other("KESTRELON_TEST_KEEP", "kept");

  auto taken = std::make_shared<const KeyVariables>(KeyVariables::take_from_environment());
  for (KeyKind kind : kAllKeyKinds)
    EXPECT_EQ(std::getenv(std::string(key_kind_env(kind)).c_str()), nullptr) << key_kind_env(kind);
  EXPECT_STREQ(std::getenv("KESTRELON_TEST_KEEP"), "kept");

  // A variable set after the start is not looked at.
  ScopedEnv late("CARTESIA_API_KEY", "ca-late");
  KeyStore keys(memory, taken);
  EXPECT_EQ(keys.read_key(KeyKind::anthropic), "sk-env");
  EXPECT_EQ(keys.read_key(KeyKind::open_ai), "oa-stored");
  EXPECT_EQ(keys.read_key(KeyKind::relay), "dev-env");
  EXPECT_EQ(keys.read_key(KeyKind::relay_restore), std::nullopt);
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ca-stored");
}

TEST(KeyStore, StoreFailuresAreReturnedAndReadsBecomeAbsent) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["openai_api_key"] = "sk-o";
  memory->fail = true;
  KeyStore keys(memory);
  ScopedEnv unset("OPENAI_API_KEY", nullptr);
  EXPECT_EQ(keys.read_key(KeyKind::open_ai), std::nullopt);
  EXPECT_EQ(keys.store_key(KeyKind::open_ai, "sk-new").error(), "store locked");
  EXPECT_EQ(keys.store_key(KeyKind::open_ai, " ").error(), "store locked");
  EXPECT_EQ(keys.delete_key(KeyKind::open_ai).error(), "store locked");

  KeyStore none(nullptr);
  EXPECT_EQ(none.read_key(KeyKind::open_ai), std::nullopt);
  EXPECT_FALSE(none.store_key(KeyKind::open_ai, "sk"));
}

// The store is read once for every kind, and what it said is kept until a key is stored
// or deleted or a refresh is asked for.
TEST(KeyStore, OneReadServesEveryKindUntilAWriteOrARefresh) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (KeyKind kind : kAllKeyKinds)
    env.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["cartesia_api_key"] = "ca-stored";
  KeyStore keys(memory);
  const KeyStore copy = keys;  // copies share what was learned
  for (KeyKind kind : kAllKeyKinds)
    (void)keys.read_key(kind);
  EXPECT_EQ(copy.read_key(KeyKind::cartesia), "ca-stored");
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::open);
  EXPECT_EQ(memory->reads, 1);

  // Changed behind its back: not seen until asked again.
  memory->entries["openai_api_key"] = "oa-outside";
  memory->entries.erase("cartesia_api_key");
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ca-stored");
  keys.refresh();
  EXPECT_EQ(memory->reads, 2);
  EXPECT_EQ(copy.read_key(KeyKind::cartesia), std::nullopt);

  // A store or a delete on an open keyring updates what is known without reading again.
  ASSERT_TRUE(keys.store_key(KeyKind::obs, " pw "));
  EXPECT_EQ(copy.read_key(KeyKind::obs), "pw");
  ASSERT_TRUE(copy.delete_key(KeyKind::obs));
  EXPECT_EQ(keys.read_key(KeyKind::obs), std::nullopt);
  EXPECT_EQ(keys.snapshot().kinds[static_cast<std::size_t>(KeyKind::obs)].state,
            KeyKnowledge::State::absent);
  EXPECT_EQ(memory->reads, 2);
}

// A keyring that is locked, refuses or does not answer leaves the kinds unknown: the
// providers see them as absent, the snapshot says why, the variables still win, and the
// next reader is answered from what was learned instead of waiting again.
TEST(KeyStore, AKeyringThatCannotTellLeavesKindsUnknownAndIsAskedOnce) {
  for (const KeyringState state :
       {KeyringState::locked, KeyringState::refused, KeyringState::no_answer}) {
    SCOPED_TRACE(std::string(keyring_state_name(state)));
    ScopedEnv anthropic("ANTHROPIC_API_KEY", "sk-env");
    ScopedEnv cartesia("CARTESIA_API_KEY", nullptr);
    auto memory = std::make_shared<MemoryCredentialStore>();
    memory->entries["cartesia_api_key"] = "ca-stored";
    memory->state = state;
    KeyStore keys(memory);
    EXPECT_EQ(keys.read_key(KeyKind::cartesia), std::nullopt);
    EXPECT_EQ(keys.read_key(KeyKind::anthropic), "sk-env");
    const KeySnapshot known = keys.snapshot();
    EXPECT_EQ(known.keyring, state);
    EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::cartesia)].state,
              KeyKnowledge::State::unknown);
    EXPECT_EQ(known.kinds[static_cast<std::size_t>(KeyKind::anthropic)].state,
              KeyKnowledge::State::present);
    EXPECT_EQ(memory->reads, 1);

    // The keyring answers again: a refresh, or a store that it takes, reads it whole.
    memory->state = KeyringState::open;
    if (state == KeyringState::no_answer) {
      keys.refresh();
    } else {
      ASSERT_TRUE(keys.store_key(KeyKind::obs, "pw"));
    }
    EXPECT_EQ(keys.snapshot().keyring, KeyringState::open);
    EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ca-stored");
    EXPECT_EQ(memory->reads, 2);
  }
}

TEST(KeyStore, UnlockAsksTheStoreAndReadsItAgain) {
  ScopedEnv unset("CARTESIA_API_KEY", nullptr);
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["cartesia_api_key"] = "ca-stored";
  memory->state = KeyringState::locked;
  memory->refuse_unlock = true;
  KeyStore keys(memory);
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::locked);
  EXPECT_EQ(keys.unlock().error(), "The keyring was not unlocked: dismissed");
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::locked);
  memory->refuse_unlock = false;
  ASSERT_TRUE(keys.unlock());
  EXPECT_EQ(memory->unlocks, 2);
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ca-stored");
}

// Whoever holds what was read hears of a refresh or an unlock that changed the keys, and
// of nothing else: not the first read, not a read that found the same, not a write (whose
// caller acts on it), not a read that could not tell. The listener may read the store.
TEST(KeyStore, ARefreshOrUnlockThatChangesWhatIsKnownIsAnnounced) {
  ScopedEnv anthropic("ANTHROPIC_API_KEY", nullptr);
  ScopedEnv cartesia("CARTESIA_API_KEY", nullptr);
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["cartesia_api_key"] = "ca-1";
  memory->state = KeyringState::no_answer;
  KeyStore keys(memory);
  int heard = 0;
  std::optional<std::string> seen;
  keys.on_change([&] {
    ++heard;
    seen = keys.read_key(KeyKind::cartesia);
  });
  EXPECT_FALSE(keys.has_read());
  (void)keys.snapshot();
  EXPECT_TRUE(keys.has_read());
  EXPECT_EQ(heard, 0);
  keys.refresh();
  EXPECT_EQ(heard, 0);

  memory->state = KeyringState::open;
  keys.refresh();
  EXPECT_EQ(heard, 1);
  EXPECT_EQ(seen, "ca-1");
  ASSERT_TRUE(keys.store_key(KeyKind::anthropic, "sk-1"));
  keys.refresh();
  EXPECT_EQ(heard, 1);
  memory->entries["cartesia_api_key"] = "ca-2";
  keys.refresh();
  EXPECT_EQ(heard, 2);
  EXPECT_EQ(seen, "ca-2");

  // Locked since: the keys read a moment ago are still the keys, and nothing is rebuilt.
  memory->state = KeyringState::locked;
  keys.refresh();
  EXPECT_EQ(heard, 2);
  memory->refuse_unlock = true;
  EXPECT_FALSE(keys.unlock());
  EXPECT_EQ(heard, 2);
  memory->refuse_unlock = false;
  memory->entries["cartesia_api_key"] = "ca-3";
  ASSERT_TRUE(keys.unlock());
  EXPECT_EQ(heard, 3);
  EXPECT_EQ(seen, "ca-3");
}

// A re-read that cannot tell (locked, refused, no answer) keeps what the last answer said
// of every kind, present and absent alike, beside the keyring's state and its reason. Only
// a read that answers changes the keys.
TEST(KeyStore, AReReadThatCannotTellKeepsTheKeysLastKnown) {
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (KeyKind kind : kAllKeyKinds)
    env.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
  for (const KeyringState state :
       {KeyringState::locked, KeyringState::refused, KeyringState::no_answer}) {
    SCOPED_TRACE(std::string(keyring_state_name(state)));
    auto memory = std::make_shared<MemoryCredentialStore>();
    memory->entries["anthropic_api_key"] = "sk-ant-1";
    KeyStore keys(memory);
    int heard = 0;
    keys.on_change([&] { ++heard; });
    ASSERT_EQ(keys.read_key(KeyKind::anthropic), "sk-ant-1");
    const KeySnapshot answered = keys.snapshot();

    memory->state = state;
    memory->entries.clear();
    keys.refresh();
    const KeySnapshot after = keys.snapshot();
    EXPECT_EQ(after.keyring, state);
    EXPECT_EQ(after.reason, "keyring " + std::string(keyring_state_name(state)));
    EXPECT_EQ(after.kinds, answered.kinds);
    EXPECT_EQ(keys.read_key(KeyKind::anthropic), "sk-ant-1");
    EXPECT_EQ(heard, 0);

    memory->state = KeyringState::open;
    keys.refresh();
    EXPECT_EQ(keys.read_key(KeyKind::anthropic), std::nullopt);
    EXPECT_EQ(heard, 1);
  }
}

// Without any session bus the Secret Service is an ordinary error, quickly.
TEST(SecretService, NoSessionBusIsAnErrorNotAHang) {
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent-kestrelon-runtime");
  ScopedEnv key("ELEVENLABS_API_KEY", nullptr);
  KeyStore keys(secret_service_store());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.read_key(KeyKind::eleven_labs), std::nullopt);
  EXPECT_EQ(keys.snapshot().keyring, KeyringState::refused);
  EXPECT_TRUE(keys.snapshot().reason.starts_with("there is no session bus to reach a keyring on ("))
      << keys.snapshot().reason;
  auto stored = keys.store_key(KeyKind::eleven_labs, "el-1");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("no session bus: ")) << stored.error();
  EXPECT_EQ(stored.error().find("el-1"), std::string::npos);
  EXPECT_FALSE(keys.delete_key(KeyKind::eleven_labs));
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSecretServiceLimit);
}

}  // namespace
}  // namespace kestrelon
