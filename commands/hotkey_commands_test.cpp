// The hotkey bindings commands through the dispatcher, against a real data folder and the
// hotkey daemon's supervision: what the page reads, what the file holds afterwards, and
// which documents are refused before the file or the daemon is touched.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "commands/commands_test_support.hpp"
#include "core/hotkey_bindings.hpp"
#include "core/json.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::error_of;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

struct HotkeyCommands : ::testing::Test {
  CommandFixture world;
  fs::path file = world.folder.hotkeys_path();

  Reply set(std::string_view bindings) {
    const std::string args = "{\"bindings\":" + std::string(bindings) + "}";
    return world.call("set_hotkeys", std::string_view(args));
  }
  // Daemon starts on the bindings file so far.
  std::size_t starts_on_file() {
    std::size_t n = 0;
    for (const auto& launch : world.launches())
      n += std::find(launch.args.begin(), launch.args.end(), file.string()) != launch.args.end();
    return n;
  }
};

TEST_F(HotkeyCommands, AFreshFolderAnswersTheDefaultsWithSortedKeys) {
  ASSERT_FALSE(fs::exists(file));
  const Reply reply = world.call("get_hotkeys");
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(fs::exists(file));
  EXPECT_TRUE(reply->text().starts_with(
      R"({"bindings":[{"action":"trigger","event":"kill","keys":"Ctrl+Shift+F1"},)"))
      << reply->text();
  EXPECT_NE(reply->text().find(R"({"action":"toggle_mute","keys":"Ctrl+Shift+F9","seconds":300})"),
            std::string::npos);
  EXPECT_NE(reply->text().find(R"({"action":"say_now","context":"The player pressed)"),
            std::string::npos);
  ASSERT_TRUE(reply->find("bindings"));
  EXPECT_EQ(reply->find("bindings")->as_array().size(), 7u);
}

TEST_F(HotkeyCommands, SetWritesTheFileIndentedAndRestartsTheDaemon) {
  EXPECT_EQ(error_of(set(R"({"version":2,"scale":300.0,)"
                         R"("bindings":[{"seconds":300,"keys":"F9","action":"toggle_mute"}]})")),
            "ok null");
  EXPECT_EQ(read_file(file),
            "{\n"
            "  \"bindings\": [\n"
            "    {\n"
            "      \"action\": \"toggle_mute\",\n"
            "      \"keys\": \"F9\",\n"
            "      \"seconds\": 300\n"
            "    }\n"
            "  ],\n"
            "  \"scale\": 300.0,\n"
            "  \"version\": 2\n"
            "}");
  EXPECT_TRUE(testing::eventually([&] { return starts_on_file() == 1; }));
  // Nothing is left beside the file.
  for (const auto& entry : fs::directory_iterator(file.parent_path()))
    EXPECT_EQ(entry.path().string().find(".tmp"), std::string::npos) << entry.path();

  // What was set comes back, keys sorted, numbers of their own kind.
  EXPECT_EQ(error_of(world.call("get_hotkeys")),
            R"(ok {"bindings":[{"action":"toggle_mute","keys":"F9","seconds":300}],)"
            R"("scale":300.0,"version":2})");
  // The daemon reads the file that was written.
  EXPECT_TRUE(load_bindings(file.string()));

  // A key combination that does not parse only drops its own binding in the daemon, so it
  // is taken.
  EXPECT_EQ(
      error_of(set(R"({"bindings":[{"keys":"Ctrl+Banana","action":"trigger","event":"kill"}]})")),
      "ok null");
  EXPECT_TRUE(testing::eventually([&] { return starts_on_file() == 2; }));
}

TEST_F(HotkeyCommands, DocumentsTheDaemonCannotReadAreRefusedAndChangeNothing) {
  const std::string before = R"({"bindings":[{"keys":"F1","action":"trigger","event":"kill"}]})";
  write_file(file, before);
  struct Case {
    const char* bindings;
    const char* error;
  };
  const Case cases[] = {
      {"null", "invalid type: null, expected struct Bindings at line 1 column 4"},
      {"[]", "invalid type: sequence, expected struct Bindings at line 1 column 1"},
      {R"("F1")", "invalid type: string \"F1\", expected struct Bindings at line 1 column 4"},
      {"{}", "missing field `bindings` at line 1 column 2"},
      {R"({"bindings":{}})", "invalid type: map, expected a sequence at line 2 column 15"},
      {R"({"bindings":[{"keys":"F1"}]})", "missing field `action` at line 5 column 5"},
      {R"({"bindings":[{"keys":"F1","action":"dance"}]})",
       "unknown variant `dance`, expected one of `trigger`, `custom`, `say_now`, `toggle_mute` at "
       "line 4 column 23"},
      {R"({"bindings":[{"keys":"F1","action":"toggle_mute","seconds":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 6 column 19"},
      {R"({"bindings":[{"keys":"F1","action":"toggle_mute","seconds":300.0}]})",
       "invalid type: floating point `300.0`, expected u64 at line 6 column 22"},
      {R"({"bindings":[{"action":"trigger","event":"kill"}]})",
       "missing field `keys` at line 6 column 5"},
      {R"({"bindings":[{"keys":"F1","action":"trigger"}]})",
       "missing field `event` at line 6 column 5"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(set(c.bindings)), c.error) << c.bindings;
  EXPECT_EQ(error_of(world.call("set_hotkeys", "{}")),
            "invalid args `bindings` for command `set_hotkeys`: command set_hotkeys missing "
            "required key bindings");
  EXPECT_EQ(read_file(file), before);
  EXPECT_EQ(starts_on_file(), 0u);
}

TEST_F(HotkeyCommands, WithoutAListeningApiASaveWritesTheFileButStartsNoDaemon) {
  // The daemon would post the token to port 0, or to whatever took the port later.
  world.state->api_port = 0;
  const std::uint64_t generation = hotkey_generation(*world.state->hotkeys);
  EXPECT_EQ(error_of(set(R"({"bindings":[{"keys":"F9","action":"toggle_mute"}]})")), "ok null");
  EXPECT_NE(read_file(file).find("\"F9\""), std::string::npos);
  // A start (or restart) stops the daemon first, which bumps the generation at once.
  EXPECT_EQ(hotkey_generation(*world.state->hotkeys), generation);
  EXPECT_EQ(hotkey_supervisors(*world.state->hotkeys), 0u);
}

TEST_F(HotkeyCommands, FilesThatCannotBeReadFailWithTheirText) {
  // Hand-edited with a trailing comma: the reader's text; a new document still replaces it.
  write_file(file, "{\"bindings\": [],\n}\n");
  EXPECT_EQ(error_of(world.call("get_hotkeys")), "trailing comma at line 2 column 1");
  EXPECT_EQ(error_of(set(R"({"bindings":[]})")), "ok null");
  EXPECT_EQ(error_of(world.call("get_hotkeys")), R"(ok {"bindings":[]})");
  // The daemon's restart for that set comes a moment later.
  EXPECT_TRUE(testing::eventually([&] { return starts_on_file() == 1; }));
  // White space after the document is allowed, anything else is not.
  write_file(file, "{\"bindings\": []}\n\n  ");
  EXPECT_EQ(error_of(world.call("get_hotkeys")), R"(ok {"bindings":[]})");
  write_file(file, "{\"bindings\": []} x");
  EXPECT_EQ(error_of(world.call("get_hotkeys")), "trailing characters at line 1 column 18");

  // A folder in the file's place: the operating system's text, and the daemon is left alone.
  fs::remove(file);
  fs::create_directories(file / "inside");
  const std::size_t starts = starts_on_file();
  EXPECT_EQ(error_of(world.call("get_hotkeys")), "Is a directory (os error 21)");
  const Reply refused = set(R"({"bindings":[]})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("hotkeys.json"), std::string::npos) << refused.error();
  EXPECT_EQ(starts_on_file(), starts);
  EXPECT_TRUE(fs::is_directory(file / "inside"));
}

}  // namespace
}  // namespace kestrelon::commands
