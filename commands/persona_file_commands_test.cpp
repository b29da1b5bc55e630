// The persona file commands through the dispatcher, against a real session whose user
// content root is a real folder: what the page reads, what lands on disk and what the
// content shows after each change.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "commands/commands_test_support.hpp"
#include "core/content.hpp"
#include "core/content_store.hpp"
#include "session/session.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::error_of;
using testing::read_file;
using testing::write_file;

namespace fs = std::filesystem;

// A sheet as the editor sends it, with the id and the role given.
std::string sheet(std::string_view id, std::string_view role = "a dry wit who calls the plays") {
  // The id and role are spliced in without JSON escaping, so neither may hold a quote or a
  // backslash. The padding and blank entries give the save something to normalise: " Night Owl "
  // is stored as "Night Owl", ["  dry ",""] as ["dry"], and ["",""] as an empty list.
  return R"({"persona":{"id":")" + std::string(id) +
         R"(","name":" Night Owl ","tagline":" hoots ",)" + R"("role":")" + std::string(role) +
         R"(","tone":["  dry ",""],"vocabulary":[],"never":["",""],"samples":[" hoo ",""],)" +
         R"("favourite_tags":["[whispers]"],"family_safe":true,)" +
         R"("voice":{"cartesia":"c-1","elevenlabs":null,"design_brief":""},"temperature":null,)" +
         R"("rights":null,"origin":"user"}})";
}

// Google Test builds a new fixture object for each test, so a persona saved in one test isn't
// loaded in the next.
struct PersonaFiles : ::testing::Test {
  CommandFixture world;
  // Members are initialised in declaration order and this one reads world.roots, so it has to stay
  // below world. The last root is the user's: a sheet stored under it gets the origin user or
  // override.
  fs::path user_personas = world.roots.back() / "personas";

  Reply save(std::string_view args) { return world.call("save_persona", args); }
  // Takes a new snapshot on each call, so the answer follows the latest reload instead of content
  // held from before a save or delete.
  PersonaOrigin origin(std::string_view id) {
    const ContentSnapshot content = content_snapshot(world.session());
    return persona_origin(*content, id);
  }
  // The entries come oldest first, so back() is the newest message and size() - 2 the one before
  // it.
  std::vector<std::string> messages() {
    std::vector<std::string> out;
    for (const ActivityEntry& e : recent_entries(world.session(), 1000))
      out.push_back(e.message);
    return out;
  }
};

TEST_F(PersonaFiles, GetAnswersTheSheetByItsExactId) {
  // error_of turns a success into "ok " plus the reply's text, so one string comparison checks the
  // outcome, the values and the key order together.
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":"alpha"})")),
            R"(ok {"id":"alpha","name":"Alpha","tagline":"t","role":"a co-host","tone":["dry"],)"
            R"("vocabulary":[],"never":[],"samples":[],"favourite_tags":[],"family_safe":false,)"
            R"("voice":{"cartesia":"voice-a","elevenlabs":"el-a","design_brief":""},)"
            R"("temperature":null,"rights":null})");
  // The lookup neither folds case nor trims, unlike the save, which turns "  Night-Owl " into
  // "night-owl". The id is quoted back just as it was given.
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":"Alpha"})")), "unknown persona 'Alpha'");
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":" alpha"})")), "unknown persona ' alpha'");
  // A number is refused while the arguments are read, before any persona is looked up, so the text
  // names the argument and not an unknown persona.
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":7})")),
            "invalid args `id` for command `get_persona`: invalid type: integer `7`, expected a "
            "string");
}

TEST_F(PersonaFiles, SaveStoresTheNormalisedSheetAndReloads) {
  // The id is trimmed and lower-cased before it is checked and used: "  Night-Owl " becomes
  // "night-owl", and the file is night-owl.json.
  const Reply reply = save(sheet("  Night-Owl "));
  ASSERT_TRUE(reply) << reply.error();
  const std::string expected =
      R"({"id":"night-owl","name":"Night Owl","tagline":"hoots",)"
      R"("role":"a dry wit who calls the plays","tone":["dry"],"vocabulary":[],"never":[],)"
      R"("samples":["hoo"],"favourite_tags":["[whispers]"],"family_safe":true,)"
      R"("voice":{"cartesia":"c-1","elevenlabs":null,"design_brief":""},"temperature":null,)"
      R"("rights":null})";
  EXPECT_EQ(reply->text(), expected);
  // The file holds the same sheet, indented, and nothing is left beside it.
  auto on_disk = read_persona_text(read_file(user_personas / "night-owl.json"));
  ASSERT_TRUE(on_disk) << on_disk.error().text();
  // Writing the parsed sheet out again has to give the same bytes, which fixes the indented layout
  // without spelling it out here. The flag asks for indentation.
  EXPECT_EQ(read_file(user_personas / "night-owl.json"), write_persona_json(*on_disk, true));
  // Counts the folder's entries. A temporary file left by the write would make this 2.
  EXPECT_EQ(std::distance(fs::directory_iterator(user_personas), fs::directory_iterator()), 1);
  EXPECT_EQ(origin("night-owl"), PersonaOrigin::user);
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":"night-owl"})")), "ok " + expected);
  const auto log = messages();
  // The size is unsigned, so with fewer than two entries size() - 2 would wrap round to a huge
  // index; the assertion stops the test first.
  ASSERT_GE(log.size(), 2u);
  // The reload is logged before the save's own message, so by the time "Saved persona" appears the
  // content already holds the new sheet.
  EXPECT_EQ(log[log.size() - 2], "Content reloaded");
  EXPECT_EQ(log.back(), "Saved persona Night Owl");

  // A sheet under another id is a second file; the first stays.
  ASSERT_TRUE(save(sheet("owl-two")));
  EXPECT_TRUE(fs::exists(user_personas / "night-owl.json"));
  EXPECT_TRUE(fs::exists(user_personas / "owl-two.json"));
}

TEST_F(PersonaFiles, ABuiltInIdIsOverriddenAndComesBackOnDelete) {
  ASSERT_TRUE(save(sheet("beta")));
  // The saved id is also a built-in one, so the origin is override and not user. The built-in
  // sheet is hidden, not replaced.
  EXPECT_EQ(origin("beta"), PersonaOrigin::override);
  const Reply shadowed = world.call("get_persona", R"({"id":"beta"})");
  ASSERT_TRUE(shadowed);
  EXPECT_EQ(shadowed->find("name")->as_string(), "Night Owl");

  // The delete is allowed because a user file lies behind the loaded "beta". It removes that file
  // alone, and the reload that follows brings the built-in sheet back under the same id.
  EXPECT_EQ(error_of(world.call("delete_persona", R"({"id":"beta"})")), "ok null");
  EXPECT_FALSE(fs::exists(user_personas / "beta.json"));
  EXPECT_EQ(origin("beta"), PersonaOrigin::bundled);
  EXPECT_EQ(world.call("get_persona", R"({"id":"beta"})")->find("name")->as_string(), "Beta");
  // The delete's message names the id, while the save's names the persona's display name.
  EXPECT_EQ(messages().back(), "Deleted persona beta");
}

TEST_F(PersonaFiles, RefusedSheetsWriteNothing) {
  struct Case {
    std::string args;
    std::string error;
  };
  // The rows stop at different stages. The last two fail while the arguments are read, the others
  // in the session's checks. The "no-tone" sheet also has a one-character role, but the missing
  // field is what gets reported, because the record must be read whole before its values are
  // checked.
  const Case cases[] = {
      {sheet("short-role", "too short"), "role needs a real description (at least 20 characters)"},
      // Ids that would name a path are refused before any file is named.
      {sheet("../settings"), "id must be 2\u201340 lowercase letters, digits or dashes"},
      {sheet("owl/../../x"), "id must be 2\u201340 lowercase letters, digits or dashes"},
      {sheet("-owl"), "id must be 2\u201340 lowercase letters, digits or dashes"},
      {sheet("impostor", "a caster who will sound like the famous one"),
       "persona 'impostor' mentions \"sound like\" \u2014 which may refer to a real person or "
       "their voice; confirm you hold the rights to use it"},
      {R"({"persona":{"id":"no-tone","name":"n","tagline":"t","role":"r"}})",
       "invalid args `persona` for command `save_persona`: missing field `tone`"},
      {R"({})",
       "invalid args `persona` for command `save_persona`: command save_persona missing required "
       "key persona"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(error_of(save(c.args)), c.error) << c.args;
  // Passes when the personas folder was never made as well as when it exists but is empty.
  EXPECT_FALSE(fs::exists(user_personas) && !fs::is_empty(user_personas));
  EXPECT_FALSE(fs::exists(world.folder.settings_path()->parent_path() / "settings.json.tmp"));
  const auto log = messages();
  // A refused sheet must not cause a reload either, so the log holds no such entry after all the
  // rows have run.
  EXPECT_EQ(std::count(log.begin(), log.end(), "Content reloaded"), 0);
}

TEST_F(PersonaFiles, DeleteRefusesWhatIsNotAUserFile) {
  // A file in the user folder that no loaded persona has, and the settings file: neither
  // can be reached through an id.
  write_file(user_personas / "stray.json", "not a persona");
  // Gives the "../../settings" id below a real file to aim at, so the later existence check means
  // something.
  write_file(*world.folder.settings_path(), "{}");
  const std::string refused = "bundled personas can't be deleted \u2014 duplicate and edit instead";
  // One built-in persona, one id that exists nowhere, one whose file did not load, two paths and
  // an empty id. All get the same refusal, since none is the id of a loaded persona that came from
  // a user file.
  for (const char* id : {"alpha", "ghost", "stray", "../../settings", "../personas/stray", ""}) {
    // Built as a JSON object instead of spliced text, so the id reaches the command exactly as
    // listed.
    json::Object args;
    args.set("id", json::Value(id));
    EXPECT_EQ(error_of(world.call("delete_persona", std::move(args))), refused) << id;
  }
  EXPECT_TRUE(fs::exists(user_personas / "stray.json"));
  EXPECT_TRUE(fs::exists(*world.folder.settings_path()));
  EXPECT_EQ(origin("alpha"), PersonaOrigin::bundled);
}

TEST_F(PersonaFiles, DeletingTheActivePersonaFallsBackToTheFirst) {
  // The id sorts after "alpha" and "beta", so the fallback to the first persona is a visible
  // change of the setting.
  ASSERT_TRUE(save(sheet("zz-owl")));
  SessionSettings settings = settings_snapshot(world.session());
  settings.persona_id = "zz-owl";
  // Goes straight to the session and not through set_settings, which would write the settings
  // file. The last check of this test relies on no such file having been made.
  ASSERT_TRUE(update_settings(world.session(), settings));

  EXPECT_EQ(error_of(world.call("delete_persona", R"({"id":"zz-owl"})")), "ok null");
  EXPECT_EQ(settings_snapshot(world.session()).persona_id, "alpha");
  EXPECT_EQ(error_of(world.call("get_persona", R"({"id":"zz-owl"})")), "unknown persona 'zz-owl'");
  // The settings file is the settings command's to write, not this one's.
  EXPECT_FALSE(fs::exists(*world.folder.settings_path()));
}

}  // namespace
}  // namespace kestrelon::commands
