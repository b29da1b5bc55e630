/*
 * Checks the order in which KeyStore picks a value, its trimming and deleting, and its handling of
 * failures, against a store held in memory whose entries the tests can inspect directly. The last
 * test uses the real Secret Service back end with no session bus to reach. The stores are built
 * without KeyVariables, so each read looks at the live environment, which the tests set or unset
 * through ScopedEnv.
 */
#include "shell/key_store.hpp"

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "shell/secret_service.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon {
namespace {

using testing::MemoryCredentialStore;
using testing::ScopedEnv;

// Each row gives the variable, the stored entry and the expected read. In the first row " sk-env "
// beats "sk-stored" and keeps its spaces; in the second the variable is only spaces, so the stored
// value is read.
TEST(KeyStore, EnvironmentWinsWhenNotBlankAndIsUsedUntrimmed) {
  struct Case {
    const char* env;  // nullptr: unset
    // With nullptr no entry is made, unlike the row with two spaces, where an entry exists but is
    // blank.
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
    // A new store for each row keeps an entry from leaking into the next one.
    auto memory = std::make_shared<MemoryCredentialStore>();
    if (c.stored) memory->entries["anthropic_api_key"] = c.stored;
    KeyStore keys(memory);
    // Setting the variable after the KeyStore is built works because the environment is read at
    // the call, not in the constructor.
    ScopedEnv env("ANTHROPIC_API_KEY", c.env);
    EXPECT_EQ(keys.read_key(KeyKind::anthropic), c.read) << (c.env ? c.env : "(unset)");
  }
}

TEST(KeyStore, StoreTrimsBlankDeletesAndEnvironmentStillWins) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  KeyStore keys(memory);
  ScopedEnv unset("CARTESIA_API_KEY", nullptr);
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "  ck-1 \n"));
  // The entry is inspected directly to show that trimming happens on storing: "  ck-1 \n" is kept
  // as "ck-1".
  EXPECT_EQ(memory->entries.at("cartesia_api_key"), "ck-1");
  EXPECT_EQ(memory->labels.at("cartesia_api_key"), "Kestrelon: cartesia_api_key");
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-1");
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ck-2"));
  EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-2");
  {
    ScopedEnv env("CARTESIA_API_KEY", "ck-env");
    ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "ck-3"));
    EXPECT_EQ(keys.read_key(KeyKind::cartesia), "ck-env");
    // The write went to the store even though the variable hid it from read_key.
    EXPECT_EQ(memory->entries.at("cartesia_api_key"), "ck-3");
  }
  ASSERT_TRUE(keys.store_key(KeyKind::cartesia, "   "));
  // A blank value removes the entry itself rather than leaving an empty one behind.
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
  // All kinds were written to the same store, so two kinds sharing an entry name would leave fewer
  // than seven entries.
  EXPECT_EQ(memory->entries.size(), 7u);
  EXPECT_EQ(memory->entries.at("kestrelon_device_token"), "relay-secret");
  EXPECT_EQ(memory->entries.at("obs_websocket_password"), "obs-secret");
}

TEST(KeyStore, StoreFailuresAreReturnedAndReadsBecomeAbsent) {
  auto memory = std::make_shared<MemoryCredentialStore>();
  memory->entries["openai_api_key"] = "sk-o";
  // From here on the store answers with "store locked", although it holds a key for this kind.
  memory->fail = true;
  KeyStore keys(memory);
  ScopedEnv unset("OPENAI_API_KEY", nullptr);
  EXPECT_EQ(keys.read_key(KeyKind::open_ai), std::nullopt);
  EXPECT_EQ(keys.store_key(KeyKind::open_ai, "sk-new").error(), "store locked");
  // A blank value takes the path through delete_key, and the failure of the removal must come back
  // just the same.
  EXPECT_EQ(keys.store_key(KeyKind::open_ai, " ").error(), "store locked");
  EXPECT_EQ(keys.delete_key(KeyKind::open_ai).error(), "store locked");

  // Without a back end a read is merely absent, while storing reports an error.
  KeyStore none(nullptr);
  EXPECT_EQ(none.read_key(KeyKind::open_ai), std::nullopt);
  EXPECT_FALSE(none.store_key(KeyKind::open_ai, "sk"));
}

// Without any session bus the Secret Service is an ordinary error, quickly.
TEST(SecretService, NoSessionBusIsAnErrorNotAHang) {
  // GLib can find a bus through its address, through the runtime folder or by launching one for
  // the display, so all three are taken away.
  ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  ScopedEnv display("DISPLAY", nullptr);
  ScopedEnv runtime("XDG_RUNTIME_DIR", "/nonexistent-kestrelon-runtime");
  // A value in this variable would be returned before the back end is asked, and the read would
  // prove nothing.
  ScopedEnv key("ELEVENLABS_API_KEY", nullptr);
  KeyStore keys(secret_service_store());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(keys.read_key(KeyKind::eleven_labs), std::nullopt);
  auto stored = keys.store_key(KeyKind::eleven_labs, "el-1");
  ASSERT_FALSE(stored);
  EXPECT_TRUE(stored.error().starts_with("no session bus: ")) << stored.error();
  EXPECT_EQ(stored.error().find("el-1"), std::string::npos);
  EXPECT_FALSE(keys.delete_key(KeyKind::eleven_labs));
  // The read, the store and the delete together must stay under the limit, so none of them may
  // wait it out.
  EXPECT_LT(std::chrono::steady_clock::now() - start, kSecretServiceLimit);
}

}  // namespace
}  // namespace kestrelon
