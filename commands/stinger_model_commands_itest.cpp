// The stinger-set and speech-model commands end to end: the desktop program runs on a
// private desktop and a page's script calls them through the real web view and bridge.
// The script reports the empty state first, then waits until the test has put a stinger
// set and a (empty) model file into the data folder, lists, deletes and reports again;
// the data folder then shows what the commands did.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "core/json.hpp"
#include "core/stinger_set.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "testing/desktop_session.hpp"
#include "testing/probe_program.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// After testing::kProbePrelude.
constexpr std::string_view kScript = R"JS(
(async () => {
  await k.invoke('probe_report', {
    info: await settle(k.invoke('local_stt_info', {})),
    sets: await settle(k.invoke('list_stinger_sets', {})),
    render: await settle(k.invoke('render_stingers', { force: false })),
  });
  for (let i = 0; i < 200; i++) {
    const info = await k.invoke('local_stt_info', {});
    const sets = await k.invoke('list_stinger_sets', {});
    if (info.model_present && sets.sets.length === 1) break;
    await new Promise((r) => setTimeout(r, 50));
  }
  const out = {};
  out.sets = await settle(k.invoke('list_stinger_sets', {}));
  out.download = await settle(k.invoke('download_stt_model', {}));
  out.escape = await settle(k.invoke('delete_stinger_set', { key: ['..', 'outside', 'a', 'b'] }));
  out.no_key = await settle(k.invoke('delete_stinger_set', {}));
  out.deleted_set = await settle(k.invoke('delete_stinger_set', { key: out.sets.ok.sets[0] }));
  out.deleted_model = await settle(k.invoke('delete_stt_model', {}));
  out.info = await settle(k.invoke('local_stt_info', {}));
  out.after = await settle(k.invoke('list_stinger_sets', {}));
  await k.invoke('probe_report', out);
})();
)JS";

std::string text(const json::Value* v) {
  return v == nullptr ? "(none)" : json::write(*v);
}

TEST(StingerModelCommands, PageListsAndDeletesSetsAndTheModel) {
  auto desktop = testing::DesktopSession::start();
  ASSERT_TRUE(desktop) << desktop.error();
  auto probe = testing::ProbeProgram::start(
      **desktop, {.program = KESTRELON_BRIDGE_PROBE,
                  .hotkeyd = KESTRELON_FAKE_HOTKEYD,
                  .script = std::string(testing::kProbePrelude) + std::string(kScript),
                  .with_page = false,
                  .env = {}});
  ASSERT_TRUE(probe) << probe.error();
  testing::ProbeProgram& p = **probe;

  auto first = p.next_report(40s);
  ASSERT_TRUE(first) << p.output();
  const fs::path data = p.data();
  const fs::path model = data / "models" / "ggml-base.en.bin";
  const fs::path root = data / "stingers";
  EXPECT_EQ(text(first->find("info")),
            R"({"ok":{"approx_bytes":148000000,"available":true,"model_file":"ggml-base.en.bin",)"
            R"("model_path":")" +
                model.string() + R"(","model_present":false}})");
  EXPECT_EQ(text(first->find("sets")), R"({"ok":{"current":null,"rendering":[],"root":")" +
                                           root.string() + R"(","sets":[]}})");
  // No key stored: no speaker, so no set of the current setup.
  EXPECT_EQ(text(first->find("render")),
            R"x({"err":"no speaker configured (add an API key in Settings)"})x");

  const SetKey key{"cartesia", "voice-a", "alpha", "arena"};
  std::vector<RenderedStinger> stingers{{"kill", "[gasps] No way", std::vector<std::uint8_t>(64)}};
  ASSERT_TRUE(write_set_manifest(root, key, "cartesia", stingers));
  testing::write_file(data / "outside" / "a" / "b" / "keep.txt", "x");
  testing::write_file(model, "");

  auto second = p.next_report(40s);
  ASSERT_TRUE(second) << p.output();
  const json::Value& r = *second;
  SCOPED_TRACE(json::write(r));
  EXPECT_EQ(text(r.find("download")), R"({"ok":")" + model.string() + R"("})");
  EXPECT_EQ(text(r.find("escape")), R"({"err":"invalid stinger set key ../outside/a/b"})");
  EXPECT_EQ(text(r.find("no_key")),
            R"({"err":"invalid args `key` for command `delete_stinger_set`: command )"
            R"(delete_stinger_set missing required key key"})");
  EXPECT_EQ(text(r.find("deleted_set")), R"({"ok":null})");
  EXPECT_EQ(text(r.find("deleted_model")), R"({"ok":null})");
  EXPECT_NE(text(r.find("info")).find(R"("model_present":false)"), std::string::npos);
  EXPECT_NE(text(r.find("after")).find(R"("sets":[])"), std::string::npos);
  EXPECT_TRUE(fs::exists(data / "outside" / "a" / "b" / "keep.txt"));
  EXPECT_FALSE(fs::exists(stinger_set_dir(root, key)));
  EXPECT_FALSE(fs::exists(model));
  EXPECT_EQ(p.stop(20s), 0) << p.output();
}

}  // namespace
}  // namespace kestrelon
