// The UI commands end to end: the desktop program runs on a private desktop with a page
// whose script calls the commands through the real web view and bridge, and reports what
// it got. One start: the status with its keys in order, a settings change that the local
// API and the settings file then show, and refusals with their exact texts.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <optional>
#include <regex>
#include <string>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/loopback_http.hpp"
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
  const status = await settle(k.invoke('get_status', {}));
  out.status = status;
  out.status_keys = status.ok ? Object.keys(status.ok).join(',') : '';
  const settings = await k.invoke('get_settings', {});
  const content = await k.invoke('get_content', {});
  out.content_keys = Object.keys(content).join(',');
  settings.persona_id = content.personas.map((p) => p.id).find((id) => id !== settings.persona_id);
  settings.volume = 37;
  out.chosen = settings.persona_id;
  out.set = await settle(k.invoke('set_settings', { settings }));
  out.refused = await settle(k.invoke('mute', { seconds: -5 }));
  out.missing = await settle(k.invoke('mute', {}));
  out.unknown = await settle(k.invoke('Mute', { seconds: 1 }));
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

TEST(ProgramCommands, PageDrivesTheSessionThroughTheBridge) {
  auto desktop = testing::DesktopSession::start({.keyring = true});
  ASSERT_TRUE(desktop) << desktop.error();
  testing::TempDir dir("kestrelon-commands-e2e");
  testing::write_file(dir / "probe.js", kScript);
  std::vector<std::string> env = (*desktop)->env();
  const std::string home = (dir / "data").string();
  const std::string script = (dir / "probe.js").string();
  env = testing::environment_with(env, "XDG_DATA_HOME", &home);
  env = testing::environment_with(env, "KESTRELON_PROBE_SCRIPT", &script);
  auto program = testing::PipedProgram::start(
      {KESTRELON_BRIDGE_PROBE, "--api-port", "0", "--hotkeyd", KESTRELON_FAKE_HOTKEYD}, env);
  ASSERT_TRUE(program) << program.error();

  const std::regex listening("local API listening addr=127\\.0\\.0\\.1:([0-9]+)");
  std::optional<std::uint16_t> port;
  std::optional<json::Value> report;
  std::string log;
  const auto end = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < end && !report) {
    auto line = (*program)->next_line(1s);
    if (!line) continue;
    std::smatch m;
    if (line->starts_with("probe ")) {
      auto parsed = json::parse(std::string_view(*line).substr(6));
      ASSERT_TRUE(parsed) << *line;
      report = std::move(*parsed);
    } else {
      log += *line + "\n";
      if (std::regex_search(*line, m, listening)) port = std::stoi(m[1].str());
    }
  }
  ASSERT_TRUE(port) << log << (*program)->err();
  ASSERT_TRUE(report) << log << (*program)->err();

  EXPECT_EQ(at(*report, {"status_keys"}).as_string(),
            "ready,speaking,pending,muted,persona_id,preset_id,writer,speaker,audio,lines_spoken,"
            "last_ttfa_ms,transcriber,mic,obs,viewer,clips");
  EXPECT_EQ(at(*report, {"status", "ok", "muted"}), json::Value(false));
  EXPECT_EQ(at(*report, {"content_keys"}).as_string(), "personas,presets,vibes,situations,notice");

  const json::Value& chosen = at(*report, {"chosen"});
  ASSERT_TRUE(chosen.is_string()) << json::write(*report);
  EXPECT_EQ(at(*report, {"set", "ok", "persona_id"}), chosen) << json::write(*report);
  EXPECT_EQ(at(*report, {"set", "ok", "volume"}), json::Value(37));
  const fs::path data = dir / "data" / "com.fernhollow.kestrelon";
  const std::string token = testing::read_file(data / "api_token");
  const auto status =
      testing::http_request(*port, "GET", "/status", {"Authorization: Bearer " + token});
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"persona_id\":\"" + chosen.as_string() + "\""), std::string::npos)
      << status.body;
  EXPECT_NE(testing::read_file(data / "settings.json").find("\"volume\": 37"), std::string::npos);

  EXPECT_EQ(at(*report, {"refused", "err"}),
            json::Value("invalid args `seconds` for command `mute`: invalid value: integer `-5`, "
                        "expected u64"));
  EXPECT_EQ(at(*report, {"missing", "err"}),
            json::Value("invalid args `seconds` for command `mute`: command mute missing "
                        "required key seconds"));
  EXPECT_EQ(at(*report, {"unknown", "err"}), json::Value("Command Mute not found"));

  ::kill((*program)->pid(), SIGTERM);
  EXPECT_EQ((*program)->wait(20s), 0) << (*program)->err();
}

}  // namespace
}  // namespace kestrelon
