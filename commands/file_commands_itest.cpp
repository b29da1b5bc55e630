// The key, persona, hotkey and adapter commands end to end: the desktop program runs on a
// private desktop with gnome-keyring, and a page's script calls the commands through the
// real web view and bridge, with the real hotkey daemon. The keyring, the data folder, the
// bindings file and the daemon's status then show what the commands did.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/piped_program.hpp"
#include "testing/probe_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// After testing::kProbePrelude.
constexpr std::string_view kScript = R"JS(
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

using testing::report_at;

TEST(FileCommands, PageStoresKeysPersonasAndBindings) {
  // The keyring belongs to this private desktop, so the test neither reads nor changes the keys of
  // the user who runs it.
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  // The prelude goes before the script, which uses its `settle` and `k`. The three key variables
  // are passed as nullopt so that keys set on the machine running the test do not show up in the
  // key status. The probe is declared after the desktop and is therefore destroyed before it.
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kScript),
                  .with_page = false,
                  .env = {{"ELEVENLABS_API_KEY", std::nullopt},
                          {"CARTESIA_API_KEY", std::nullopt},
                          {"OPENAI_API_KEY", std::nullopt}}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  // The script reports once, at its end, so this wait covers every command plus the poll for the
  // daemon, whose pauses alone can add up to 10 s (100 rounds of 100 ms).
  const std::optional<json::Value> report = p.next_report(30s);
  ASSERT_TRUE(report) << p.output();
  // The whole report as text, printed when a check fails and searched for the secret below.
  const std::string all = json::write(*report);

  // Keys: the trimmed value is in the keyring, only its preview reaches the page.
  EXPECT_EQ(report_at(*report, {"set_key", "ok"}), json::Value()) << all;
  // No cartesia key was ever stored here, so clearing an absent key counts as success.
  EXPECT_EQ(report_at(*report, {"cleared", "ok"}), json::Value()) << all;
  // The page sent `openai`, while the kind is spelled `open_ai`. Only the start of the text is
  // compared, up to the parser's own reason.
  EXPECT_TRUE(report_at(*report, {"bad_kind", "err"})
                  .as_string()
                  .starts_with("invalid args `kind` for command `set_key`: "))
      << all;
  const json::Value& keys = report_at(*report, {"keys", "ok"});
  ASSERT_TRUE(keys.is_array()) << all;
  // Must hold before the fixed positions 2 and 3 are read below.
  ASSERT_EQ(keys.as_array().size(), 7u);
  // The preview is the first six and the last four characters of the trimmed key: `el-e2e` and
  // `6789`. The two spaces the page sent in front would show here if they had been kept.
  EXPECT_EQ(
      json::write(keys.as_array()[2]),
      R"({"keyring":"open","kind":"eleven_labs","present":true,"preview":"el-e2e…6789","reason":null})");
  // The refused call above stored nothing under the real kind either.
  EXPECT_EQ(json::write(keys.as_array()[3]),
            R"({"keyring":"open","kind":"open_ai","present":false,"preview":null,"reason":null})");
  // Both values the page sent contain these ten digits, so this catches a reply or an error text
  // that echoes either of them. The preview's `6789` alone does not match.
  EXPECT_EQ(all.find("0123456789"), std::string::npos) << all;
  // Reads the keyring with a separate program, so the check does not rest on the application's own
  // account of it. The desktop's environment directs it to the private keyring.
  auto lookup =
      testing::PipedProgram::start({"secret-tool", "search", "--all", "service",
                                    "com.fernhollow.kestrelon", "username", "elevenlabs_api_key"},
                                   (*desktop)->env());
  ASSERT_TRUE(lookup) << lookup.error();
  (*lookup)->close_stdin();
  // Collects every secret found, not just the first; `secret = ` is nine characters long, hence
  // substr(9).
  std::vector<std::string> found;
  while (auto line = (*lookup)->next_line(5s))
    if (line->starts_with("secret = ")) found.push_back(line->substr(9));
  EXPECT_EQ((*lookup)->wait(10s), 0);
  // Exactly one entry, without the surrounding spaces: a second item for the same key would fail
  // here too.
  EXPECT_EQ(found, std::vector<std::string>{"el-e2e-0123456789"});

  // Personas: the normalised sheet is the user's file; a path for an id never is.
  const fs::path data = p.data();
  // The page sent ` E2E-Owl `; trimmed and in lower case it becomes both the id and the file's
  // name.
  const fs::path owl = data / "content" / "personas" / "e2e-owl.json";
  EXPECT_EQ(report_at(*report, {"saved", "ok", "id"}), json::Value("e2e-owl")) << all;
  // The sheet's tone was `dry` and an empty text; the empty one is dropped on saving.
  EXPECT_EQ(report_at(*report, {"read", "ok", "tone"}), json::parse(R"(["dry"])").value()) << all;
  ASSERT_TRUE(fs::exists(owl)) << all;
  // Searches for the name with a space after the colon, so this also fixes the spacing the file is
  // written with.
  EXPECT_NE(testing::read_file(owl).find("\"name\": \"Night Owl\""), std::string::npos);
  EXPECT_EQ(report_at(*report, {"bad_id", "err"}),
            json::Value("id must be 2\u201340 lowercase letters, digits or dashes"));
  // The id here was `../settings`, and it gets the same refusal as a bundled persona.
  EXPECT_EQ(report_at(*report, {"builtin_delete", "err"}),
            json::Value("bundled personas can't be deleted \u2014 duplicate and edit instead"));
  EXPECT_FALSE(fs::exists(data.parent_path() / "evil.json"));

  // Bindings: the file the daemon reads, and a document it could not read refused.
  EXPECT_EQ(report_at(*report, {"set_hotkeys", "ok"}), json::Value()) << all;
  // The fields come back in alphabetical order, not in the order the page wrote them.
  EXPECT_EQ(json::write(report_at(*report, {"hotkeys", "ok"})),
            R"({"bindings":[{"action":"toggle_mute","keys":"F9","seconds":300}]})");
  // Column 4 is the end of the four-letter document `null`.
  EXPECT_EQ(report_at(*report, {"bad_hotkeys", "err"}),
            json::Value("invalid type: null, expected struct Bindings at line 1 column 4"));
  // The script stops polling as soon as the daemon runs with one binding; this also requires that
  // it reports no error and nothing unsupported.
  EXPECT_EQ(json::write(report_at(*report, {"daemon"})),
            R"({"count":1,"last_error":null,"running":true,"unsupported":null})")
      << all;
  // The file is read after the refused call, so its single binding shows that the refusal left the
  // saved bindings in place.
  auto bindings = load_bindings((data / "hotkeys.json").string());
  ASSERT_TRUE(bindings) << bindings.error().cause;
  EXPECT_EQ(bindings->bindings.size(), 1u);

  // Adapters: the built-in definitions, and the game file with this program's token.
  const json::Value& adapters = report_at(*report, {"adapters", "ok"});
  ASSERT_TRUE(adapters.is_array()) << all;
  // Only checks that there are some, so the test does not depend on how many definitions are built
  // in.
  EXPECT_FALSE(adapters.as_array().empty());
  const std::string token = p.token();
  const json::Value& cs2 = report_at(*report, {"cs2", "ok"});
  ASSERT_TRUE(cs2.is_string()) << all;
  // The line breaks and the indent are part of the search, so the token has to be the whole value
  // on a line of its own.
  EXPECT_NE(cs2.as_string().find("\n    \"token\" \"" + token + "\"\n"), std::string::npos)
      << cs2.as_string();

  // Stopping is part of the test: the program has to exit with 0 within 20 s.
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

}  // namespace
}  // namespace kestrelon
