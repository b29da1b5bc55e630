// The key commands through the dispatcher, over a key store in memory: what is stored,
// what the status shows, when the providers are rebuilt, and the previews.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "commands/commands_test_support.hpp"
#include "commands/key_commands.hpp"
#include "core/status.hpp"
#include "core/tiers.hpp"
#include "session/session.hpp"
#include "testing/eventually.hpp"
#include "testing/scoped_env.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::error_of;
using testing::ScopedEnv;

struct KeyCommands : ::testing::Test {
  // No key of the machine's environment gets in.
  std::vector<std::unique_ptr<ScopedEnv>> env = [] {
    std::vector<std::unique_ptr<ScopedEnv>> cleared;
    for (KeyKind kind : kAllKeyKinds)
      cleared.push_back(std::make_unique<ScopedEnv>(std::string(key_kind_env(kind)), nullptr));
    return cleared;
  }();
  CommandFixture world;

  std::size_t rebuilds() {
    std::size_t n = 0;
    for (const ActivityEntry& e : recent_entries(world.session(), 1000))
      n += e.message.starts_with("Writer: ") ? 1 : 0;
    return n;
  }
  std::optional<std::string> writer() { return status_snapshot(world.session()).writer; }
  const std::map<std::string, std::string>& stored() { return world.credentials->entries; }
  // The status entry of one kind, as the page gets it.
  std::string status_of(KeyKind kind) {
    const Reply reply = world.call("get_key_status");
    if (!reply) return "failed: " + reply.error();
    const json::Value& entry = reply->as_array().at(static_cast<std::size_t>(kind));
    return json::write(entry);
  }
};

TEST_F(KeyCommands, SetTrimsStoresAndRebuilds) {
  const std::size_t before = rebuilds();
  EXPECT_EQ(error_of(world.call("set_key",
                                R"({"kind":"eleven_labs","value":"  el-0123456789abcdef  "})")),
            "ok null");
  EXPECT_EQ(stored().at("elevenlabs_api_key"), "el-0123456789abcdef");
  EXPECT_EQ(rebuilds(), before + 1);
  EXPECT_EQ(
      status_of(KeyKind::eleven_labs),
      R"({"keyring":"open","kind":"eleven_labs","present":true,"preview":"el-012…cdef","reason":null})");

  // A stored key takes effect at once: the writer appears, and goes with its key.
  EXPECT_EQ(writer(), std::nullopt);
  ASSERT_TRUE(world.call("set_key", R"({"kind":"anthropic","value":"sk-ant-0123456789"})"));
  EXPECT_EQ(writer(), "anthropic");
  ASSERT_TRUE(world.call("clear_key", R"({"kind":"anthropic"})"));
  EXPECT_EQ(writer(), std::nullopt);
  EXPECT_FALSE(stored().contains("anthropic_api_key"));

  // Only blanks: the key is removed, and the providers are still rebuilt.
  const std::size_t blanked = rebuilds();
  EXPECT_EQ(error_of(world.call("set_key", R"({"kind":"eleven_labs","value":" \t "})")), "ok null");
  EXPECT_FALSE(stored().contains("elevenlabs_api_key"));
  EXPECT_EQ(rebuilds(), blanked + 1);
  EXPECT_EQ(
      status_of(KeyKind::eleven_labs),
      R"({"keyring":"open","kind":"eleven_labs","present":false,"preview":null,"reason":null})");

  // Clearing a key that was never stored is no failure, and rebuilds too.
  EXPECT_EQ(error_of(world.call("clear_key", R"({"kind":"relay_restore"})")), "ok null");
  EXPECT_EQ(rebuilds(), blanked + 2);
}

TEST_F(KeyCommands, StatusListsTheSevenKindsInOrder) {
  world.credentials->entries["obs_websocket_password"] = "hunter2";
  const Reply reply = world.call("get_key_status");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(
      reply->text(),
      R"([{"kind":"anthropic","present":false,"preview":null,"keyring":"open","reason":null},)"
      R"({"kind":"cartesia","present":false,"preview":null,"keyring":"open","reason":null},)"
      R"({"kind":"eleven_labs","present":false,"preview":null,"keyring":"open","reason":null},)"
      R"({"kind":"open_ai","present":false,"preview":null,"keyring":"open","reason":null},)"
      R"({"kind":"obs","present":true,"preview":"…","keyring":"open","reason":null},)"
      R"({"kind":"relay","present":false,"preview":null,"keyring":"open","reason":null},)"
      R"({"kind":"relay_restore","present":false,"preview":null,"keyring":"open","reason":null}])");
}

TEST_F(KeyCommands, TheEnvironmentWinsOverTheStore) {
  ScopedEnv variable("CARTESIA_API_KEY", " ck-from-the-environment ");
  ASSERT_TRUE(world.call("set_key", R"({"kind":"cartesia","value":"ck-stored-0123456789"})"));
  EXPECT_EQ(
      status_of(KeyKind::cartesia),
      R"({"keyring":"open","kind":"cartesia","present":true,"preview":" ck-fr…ent ","reason":null})");
  ASSERT_TRUE(world.call("clear_key", R"({"kind":"cartesia"})"));
  EXPECT_FALSE(stored().contains("cartesia_api_key"));
  EXPECT_EQ(
      status_of(KeyKind::cartesia),
      R"({"keyring":"open","kind":"cartesia","present":true,"preview":" ck-fr…ent ","reason":null})");
}

TEST_F(KeyCommands, StoreFailuresAndRefusedKindsChangeNothing) {
  world.credentials->entries["openai_api_key"] = "sk-openai-0123456789";
  const std::size_t before = rebuilds();

  const Reply unknown = world.call("set_key", R"({"kind":"openai","value":"sk-new-0123456789"})");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().starts_with("invalid args `kind` for command `set_key`: "))
      << unknown.error();
  EXPECT_NE(unknown.error().find("openai"), std::string::npos) << unknown.error();
  EXPECT_EQ(
      error_of(world.call("set_key", R"({"kind":"open_ai"})")),
      "invalid args `value` for command `set_key`: command set_key missing required key value");
  EXPECT_EQ(error_of(world.call("clear_key", "{}")),
            "invalid args `kind` for command `clear_key`: command clear_key missing required key "
            "kind");

  world.credentials->fail = true;
  EXPECT_EQ(error_of(world.call("set_key", R"({"kind":"open_ai","value":"sk-new-0123456789"})")),
            "store locked");
  EXPECT_EQ(error_of(world.call("clear_key", R"({"kind":"open_ai"})")), "store locked");
  EXPECT_EQ(rebuilds(), before);
  // A store that cannot be read reports no kind as present, and says why.
  EXPECT_EQ(status_of(KeyKind::open_ai),
            R"({"keyring":"refused","kind":"open_ai","present":false,"preview":null,)"
            R"("reason":"store locked"})");

  world.credentials->fail = false;
  EXPECT_EQ(stored().at("openai_api_key"), "sk-openai-0123456789");
  EXPECT_EQ(stored().size(), 1u);
}

// A locked keyring: the status says so rather than that nothing is stored; Unlock asks
// the keyring and, once it opened, the key is there and the providers take it up; a
// refresh reads what changed meanwhile.
TEST_F(KeyCommands, StatusSaysTheKeyringStateAndUnlockAndRefreshAskAgain) {
  world.credentials->entries["anthropic_api_key"] = "sk-ant-0123456789";
  world.credentials->state = KeyringState::locked;
  world.credentials->refuse_unlock = true;
  EXPECT_EQ(status_of(KeyKind::anthropic),
            R"({"keyring":"locked","kind":"anthropic","present":false,"preview":null,)"
            R"("reason":"keyring locked"})");
  const std::size_t before = rebuilds();
  EXPECT_EQ(error_of(world.call("unlock_keyring")), "The keyring was not unlocked: dismissed");
  EXPECT_EQ(rebuilds(), before);

  world.credentials->refuse_unlock = false;
  EXPECT_EQ(error_of(world.call("unlock_keyring")), "ok null");
  EXPECT_EQ(rebuilds(), before + 1);
  EXPECT_EQ(writer(), "anthropic");
  EXPECT_EQ(
      status_of(KeyKind::anthropic),
      R"({"keyring":"open","kind":"anthropic","present":true,"preview":"sk-ant…6789","reason":null})");

  world.credentials->entries["obs_websocket_password"] = "hunter2";
  EXPECT_EQ(status_of(KeyKind::obs),
            R"({"keyring":"open","kind":"obs","present":false,"preview":null,"reason":null})");
  const Reply fresh = world.call("get_key_status", R"({"refresh":true})");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(json::write(fresh->as_array().at(static_cast<std::size_t>(KeyKind::obs))),
            R"({"keyring":"open","kind":"obs","present":true,"preview":"…","reason":null})");
  EXPECT_TRUE(error_of(world.call("get_key_status", R"({"refresh":"yes"})"))
                  .starts_with("invalid args `refresh` for command `get_key_status`: "));
}

// The keyring did not answer the start's read; once it answers a refresh (the page's
// Retry), what the page shows is what the session uses: the hosted device token's writer
// and speaker, and the OBS password.
TEST_F(KeyCommands, ARefreshThatFindsKeysGivesThemToTheSession) {
  SessionSettings hosted = settings_snapshot(world.session());
  hosted.writer = WriterTier::hosted();
  hosted.speaker = SpeakerTier::hosted();
  hosted.speaker_auto = false;
  ASSERT_TRUE(update_settings(world.session(), hosted));
  world.credentials->entries["kestrelon_device_token"] = "tok-0123456789";
  world.credentials->entries["obs_websocket_password"] = "hunter2";
  world.credentials->state = KeyringState::no_answer;
  world.state->providers->build_providers(world.state->session);  // as at the start
  EXPECT_EQ(writer(), std::nullopt);
  EXPECT_EQ(world.session().obs.password.get(), std::nullopt);

  // Asked again while it still does not answer: nothing known changed, nothing is rebuilt.
  const std::size_t before = rebuilds();
  ASSERT_TRUE(world.call("get_key_status", R"({"refresh":true})"));
  EXPECT_EQ(rebuilds(), before);

  world.credentials->state = KeyringState::open;
  const Reply fresh = world.call("get_key_status", R"({"refresh":true})");
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(
      json::write(fresh->as_array().at(static_cast<std::size_t>(KeyKind::relay))),
      R"({"keyring":"open","kind":"relay","present":true,"preview":"tok-01…6789","reason":null})");
  EXPECT_EQ(rebuilds(), before + 1);
  EXPECT_EQ(writer(), "hosted");
  EXPECT_EQ(status_snapshot(world.session()).speaker, "hosted");
  EXPECT_EQ(world.session().obs.password.get(), "hunter2");
}

// An unlock whose prompt stays open (for minutes, at worst) and the keyring calls queued
// behind it hold the key lane only: the blocking pool that carries the lines' audio stays
// free, and a tone played through it meanwhile is heard and answered.
TEST_F(KeyCommands, AHeldKeyCommandLeavesTheBlockingPoolToTheAudio) {
  world.credentials->state = KeyringState::locked;
  std::promise<void> answer;
  const std::shared_future<void> answered = answer.get_future().share();
  std::atomic<int> prompts{0};
  world.credentials->on_unlock = [answered, &prompts] {
    ++prompts;
    answered.wait_for(std::chrono::seconds(20));
  };
  std::vector<std::pair<std::string, std::future<Reply>>> pending;
  auto send = [&](std::string_view name, std::string_view args) {
    auto promise = std::make_shared<std::promise<Reply>>();
    pending.emplace_back(std::string(name), promise->get_future());
    ASSERT_TRUE(dispatch_command(world.state, name, *json::parse(args),
                                 [promise](Reply r) { promise->set_value(std::move(r)); }));
  };
  send("unlock_keyring", "{}");
  ASSERT_TRUE(testing::eventually([&] { return prompts == 1; }));
  // More calls than the blocking pool has threads, each waiting for the keyring.
  send("set_key", R"({"kind":"anthropic","value":"sk-ant-0123456789"})");
  send("clear_key", R"({"kind":"obs"})");
  send("get_key_status", R"({"refresh":true})");
  send("cloud_unlink", "{}");
  send("cloud_status", "{}");

  const Reply played = world.call("test_output");
  EXPECT_EQ(error_of(played), "ok null");
  EXPECT_GT(world.backend.sound().size(), 20000u);
  for (auto& [name, reply] : pending)
    EXPECT_EQ(reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout) << name;

  answer.set_value();
  for (auto& [name, reply] : pending) {
    ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
    EXPECT_TRUE(reply.get()) << name;
  }
  EXPECT_EQ(stored().at("anthropic_api_key"), "sk-ant-0123456789");
}

TEST(KeyPreview, ShowsSixAndFourCharactersAndNeverAShortKeyWhole) {
  struct Case {
    std::string value;
    std::string preview;
  };
  const Case cases[] = {
      {std::string(40, 'a').replace(0, 6, "sk-ant").replace(36, 4, "WXYZ"), "sk-ant…WXYZ"},
      {"abcdefghijk", "abcdef…hijk"},
      {"abcdefghij", "…"},
      {"a", "…"},
      {"", "…"},
      // Characters, not bytes: two- three- and four-byte characters are kept whole.
      {"éèêëēĕxyzŵŷ", "éèêëēĕ…yzŵŷ"},
      {"€€€€€€€😀😀😀😀", "€€€€€€…😀😀😀😀"},
      {"ключ-доступа-42", "ключ-д…а-42"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(key_preview(c.value), c.preview) << c.value;
  EXPECT_EQ(key_preview(std::string(40, 'k')).size(), 10u + std::string("…").size());
}

}  // namespace
}  // namespace kestrelon::commands
