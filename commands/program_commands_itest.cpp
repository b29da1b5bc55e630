// The UI commands end to end: the desktop program runs on a private desktop with a page
// whose script calls the commands through the real web view and bridge, and reports what
// it got. One start: the status with its keys in order, a settings change that the local
// API and the settings file then show, and refusals with their exact texts.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>

#include "core/json.hpp"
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

using testing::report_at;

TEST(ProgramCommands, PageDrivesTheSessionThroughTheBridge) {
  auto probe = testing::ProbeProgram::start(
      {.program = KESTRELON_BRIDGE_PROBE,
       .hotkeyd = KESTRELON_FAKE_HOTKEYD,
       .script = std::string(testing::kProbePrelude) + std::string(kScript),
       .with_page = false,
       .env = {}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;
  const std::optional<json::Value> report = p.next_report(30s);
  ASSERT_TRUE(p.wait_port(30s)) << p.output();
  ASSERT_TRUE(report) << p.output();

  EXPECT_EQ(report_at(*report, {"status_keys"}).as_string(),
            "ready,speaking,pending,muted,persona_id,preset_id,writer,speaker,audio,lines_spoken,"
            "last_ttfa_ms,transcriber,mic,obs,viewer,clips");
  EXPECT_EQ(report_at(*report, {"status", "ok", "muted"}), json::Value(false));
  EXPECT_EQ(report_at(*report, {"content_keys"}).as_string(),
            "personas,presets,vibes,situations,notice");

  const json::Value& chosen = report_at(*report, {"chosen"});
  ASSERT_TRUE(chosen.is_string()) << json::write(*report);
  EXPECT_EQ(report_at(*report, {"set", "ok", "persona_id"}), chosen) << json::write(*report);
  EXPECT_EQ(report_at(*report, {"set", "ok", "volume"}), json::Value(37));
  const fs::path data = p.data();
  const auto status = p.api("GET", "/status");
  EXPECT_EQ(status.status, 200u);
  EXPECT_NE(status.body.find("\"persona_id\":\"" + chosen.as_string() + "\""), std::string::npos)
      << status.body;
  EXPECT_NE(testing::read_file(data / "settings.json").find("\"volume\": 37"), std::string::npos);

  EXPECT_EQ(report_at(*report, {"refused", "err"}),
            json::Value("invalid args `seconds` for command `mute`: invalid value: integer `-5`, "
                        "expected u64"));
  EXPECT_EQ(report_at(*report, {"missing", "err"}),
            json::Value("invalid args `seconds` for command `mute`: command mute missing "
                        "required key seconds"));
  EXPECT_EQ(report_at(*report, {"unknown", "err"}), json::Value("Command Mute not found"));

  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

}  // namespace
}  // namespace kestrelon
