// The key, persona, hotkey and adapter commands end to end: the desktop program runs on a
// private desktop with gnome-keyring, and a page's script calls the commands through the
// real web view and bridge, with the real hotkey daemon. The keyring, the data folder, the
// bindings file and the daemon's status then show what the commands did.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/piped_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kScript = R"JS(
const k = window.__KESTRELON__;
const settle = async (p) => { try { return { ok: await p }; } catch (e) { return { err: String(e) }; } };
(async () => {
  const out = {};
  out.set_key = await settle(k.invoke('set_key', { kind: 'eleven_labs', value: '  el-e2e-0123456789  ' }));
  out.cleared = await settle(k.invoke('clear_key', { kind: 'cartesia' }));
  out.bad_kind = await settle(k.invoke('set_key', { kind: 'openai', value: 'sk-e2e-0123456789' }));
  out.keys = await settle(k.invoke('get_key_status', {}));

  const sheet = {
    id: ' E2E-Owl ', name: 'Night Owl', tagline: 'hoots', role: 'a dry wit who calls the plays',
    tone: ['dry', ''], vocabulary: [], never: [], samples: ['hoo'], favourite_tags: [],
    family_safe: false, voice: { cartesia: null, elevenlabs: null, design_brief: '' },
    temperature: null, rights: null,
  };
  out.saved = await settle(k.invoke('save_persona', { persona: sheet }));
  out.read = await settle(k.invoke('get_persona', { id: 'e2e-owl' }));
  out.bad_id = await settle(k.invoke('save_persona', { persona: { ...sheet, id: '../evil' } }));
  out.builtin_delete = await settle(k.invoke('delete_persona', { id: '../settings' }));

  out.set_hotkeys = await settle(k.invoke('set_hotkeys',
      { bindings: { bindings: [{ keys: 'F9', action: 'toggle_mute', seconds: 300 }] } }));
  out.hotkeys = await settle(k.invoke('get_hotkeys', {}));
  out.bad_hotkeys = await settle(k.invoke('set_hotkeys', { bindings: null }));
  // The real daemon, restarted on the new file and left alone by the refused one.
  for (let i = 0; i < 100 && !out.daemon; i++) {
    const s = await k.invoke('hotkey_status', {});
    if (s.running && s.count === 1) out.daemon = s;
    else await new Promise((r) => setTimeout(r, 100));
  }

  out.adapters = await settle(k.invoke('list_adapters', {}));
  out.cs2 = await settle(k.invoke('gsi_cs2_cfg', {}));
  await k.invoke('probe_report', out);
})();
)JS";

const json::Value& at(const json::Value& v, std::initializer_list<std::string_view> path) {
  static const json::Value missing;
  const json::Value* here = &v;
  for (std::string_view key : path) {
    here = here->find(key);
    if (here == nullptr) return missing;
  }
  return *here;
}

TEST(FileCommands, PageStoresKeysPersonasAndBindings) {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::TempDir dir("kestrelon-file-commands-e2e");
  testing::write_file(dir / "probe.js", kScript);
  std::vector<std::string> env = (*desktop)->env();
  const std::string home = (dir / "data").string();
  const std::string script = (dir / "probe.js").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  env = testing::environment_with(env, "KESTRELON_PROBE_SCRIPT", &script);
  for (const char* variable : {"ELEVENLABS_API_KEY", "CARTESIA_API_KEY", "OPENAI_API_KEY"})
    env = testing::environment_with(env, variable, nullptr);
  auto program = testing::PipedProgram::start(
      {KESTRELON_BRIDGE_PROBE, "--api-port", "0", "--hotkeyd", KESTRELON_HOTKEYD}, env);
  ASSERT_TRUE(program) << program.error();

  std::optional<json::Value> report;
  std::string log;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && !report) {
    auto line = (*program)->next_line(1s);
    if (!line) continue;
    if (!line->starts_with("probe ")) {
      log += *line + "\n";
      continue;
    }
    auto parsed = json::parse(std::string_view(*line).substr(6));
    ASSERT_TRUE(parsed) << *line;
    report = std::move(*parsed);
  }
  ASSERT_TRUE(report) << log << (*program)->err();
  const std::string all = json::write(*report);

  // Keys: the trimmed value is in the keyring, only its preview reaches the page.
  EXPECT_EQ(at(*report, {"set_key", "ok"}), json::Value()) << all;
  EXPECT_EQ(at(*report, {"cleared", "ok"}), json::Value()) << all;
  EXPECT_TRUE(at(*report, {"bad_kind", "err"})
                  .as_string()
                  .starts_with("invalid args `kind` for command `set_key`: "))
      << all;
  const json::Value& keys = at(*report, {"keys", "ok"});
  ASSERT_TRUE(keys.is_array()) << all;
  ASSERT_EQ(keys.as_array().size(), 7u);
  EXPECT_EQ(json::write(keys.as_array()[2]),
            R"({"kind":"eleven_labs","present":true,"preview":"el-e2e…6789"})");
  EXPECT_EQ(json::write(keys.as_array()[3]),
            R"({"kind":"open_ai","present":false,"preview":null})");
  EXPECT_EQ(all.find("0123456789"), std::string::npos) << all;
  auto lookup =
      testing::PipedProgram::start({"secret-tool", "search", "--all", "service",
                                    "com.fernhollow.kestrelon", "username", "elevenlabs_api_key"},
                                   (*desktop)->env());
  ASSERT_TRUE(lookup) << lookup.error();
  (*lookup)->close_stdin();
  std::vector<std::string> found;
  while (auto line = (*lookup)->next_line(5s))
    if (line->starts_with("secret = ")) found.push_back(line->substr(9));
  EXPECT_EQ((*lookup)->wait(10s), 0);
  EXPECT_EQ(found, std::vector<std::string>{"el-e2e-0123456789"});

  // Personas: the normalised sheet is the user's file; a path for an id never is.
  const fs::path data = dir / "data" / "com.fernhollow.kestrelon";
  const fs::path owl = data / "content" / "personas" / "e2e-owl.json";
  EXPECT_EQ(at(*report, {"saved", "ok", "id"}), json::Value("e2e-owl")) << all;
  EXPECT_EQ(at(*report, {"read", "ok", "tone"}), json::parse(R"(["dry"])").value()) << all;
  ASSERT_TRUE(fs::exists(owl)) << all;
  EXPECT_NE(testing::read_file(owl).find("\"name\": \"Night Owl\""), std::string::npos);
  EXPECT_EQ(at(*report, {"bad_id", "err"}),
            json::Value("id must be 2\u201340 lowercase letters, digits or dashes"));
  EXPECT_EQ(at(*report, {"builtin_delete", "err"}),
            json::Value("bundled personas can't be deleted \u2014 duplicate and edit instead"));
  EXPECT_FALSE(fs::exists(dir / "data" / "evil.json"));

  // Bindings: the file the daemon reads, and a document it could not read refused.
  EXPECT_EQ(at(*report, {"set_hotkeys", "ok"}), json::Value()) << all;
  EXPECT_EQ(json::write(at(*report, {"hotkeys", "ok"})),
            R"({"bindings":[{"action":"toggle_mute","keys":"F9","seconds":300}]})");
  EXPECT_EQ(at(*report, {"bad_hotkeys", "err"}),
            json::Value("invalid type: null, expected struct Bindings at line 1 column 4"));
  EXPECT_EQ(json::write(at(*report, {"daemon"})),
            R"({"count":1,"last_error":null,"running":true,"unsupported":null})")
      << all;
  auto bindings = load_bindings((data / "hotkeys.json").string());
  ASSERT_TRUE(bindings) << bindings.error().cause;
  EXPECT_EQ(bindings->bindings.size(), 1u);

  // Adapters: the built-in definitions, and the game file with this program's token.
  const json::Value& adapters = at(*report, {"adapters", "ok"});
  ASSERT_TRUE(adapters.is_array()) << all;
  EXPECT_FALSE(adapters.as_array().empty());
  const std::string token = testing::read_file(data / "api_token");
  const json::Value& cs2 = at(*report, {"cs2", "ok"});
  ASSERT_TRUE(cs2.is_string()) << all;
  EXPECT_NE(cs2.as_string().find("\n    \"token\" \"" + token + "\"\n"), std::string::npos)
      << cs2.as_string();

  ::kill((*program)->pid(), SIGTERM);
  EXPECT_EQ((*program)->wait(20s), 0) << (*program)->err();
}

}  // namespace
}  // namespace kestrelon
