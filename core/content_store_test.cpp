/*
 * Tests loading, lookups, the name scan and the error texts of the content store. The loading
 * tests build small roots in a temporary folder from persona_json and preset_json, then load them
 * and check the set or the error. The load helper reports a failure and hands back an empty set,
 * while load_error returns the text. A root's place in the list decides its role, so one folder
 * can be built-in root in one call and user root in another.
 */
#include "core/content_store.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// Holds exactly the keys the persona reader requires. The arguments go in without JSON escaping,
// so a quote or backslash in one would change the file's meaning. The default role must get past
// impersonation_guard, because the good files rely on it.
std::string persona_json(std::string_view id, std::string_view name = "A Persona",
                         std::string_view role = "Narrates the match in a calm voice.") {
  return fmt::format(R"({{"id":"{}","name":"{}","tagline":"t","role":"{}","tone":["calm"]}})", id,
                     name, role);
}

std::string preset_json(std::string_view id, std::string_view name = "Game") {
  return fmt::format(
      R"({{"id":"{}","name":"{}","description":"d","player_term":"players","events":{{}}}})", id,
      name);
}

ContentSet load(std::vector<fs::path> roots) {
  auto set = load_content(roots);
  EXPECT_TRUE(set) << (set ? "" : format_content_error(set.error()));
  return set ? *set : ContentSet{};
}

std::string load_error(std::vector<fs::path> roots) {
  auto set = load_content(roots);
  return set ? std::string("ok") : format_content_error(set.error());
}

TEST(ContentStore, NoRootsAndMissingFoldersGiveAnEmptySet) {
  EXPECT_EQ(load({}), ContentSet{});
  TempDir dir;
  // A plain file in the folder's place is treated like a missing folder. Comparing whole sets also
  // shows that nothing was noted as skipped.
  write_file(dir / "b/personas", "not a folder");
  EXPECT_EQ(load({dir / "a", dir / "b"}), ContentSet{});
}

TEST(ContentStore, LaterRootsAndLaterFilesWin) {
  TempDir dir;
  const auto built_in = dir / "built-in";
  const auto user = dir / "user";
  write_file(built_in / "personas/alpha.json", persona_json("alpha", "Built-in Alpha"));
  write_file(built_in / "personas/foo.json", persona_json("bar"));
  // B sorts before a: upper-case ASCII comes first.
  write_file(built_in / "personas/B.json", persona_json("dup", "From B"));
  write_file(built_in / "personas/a.json", persona_json("dup", "From a"));
  write_file(built_in / "presets/one.json", preset_json("shooter", "Old"));
  write_file(user / "personas/alpha.json", persona_json("alpha", "User Alpha"));
  write_file(user / "personas/x1.json", persona_json("mine", "First"));
  write_file(user / "personas/x2.json", persona_json("mine", "Second"));
  // None of these three names passes the scan. Were one taken, the load of this folder as the only
  // root would fail further down, as none of them holds valid JSON.
  write_file(user / "personas/x.json.tmp", "{ left over");
  write_file(user / "personas/X.JSON", "not taken");
  write_file(user / "personas/.json", "not taken");
  write_file(user / "presets/p.json", preset_json("shooter", "New"));

  auto set = load({built_in, user});
  EXPECT_EQ(set.personas.at("alpha").name, "User Alpha");
  EXPECT_EQ(set.personas.at("dup").name, "From a");
  EXPECT_EQ(set.personas.at("mine").name, "Second");
  EXPECT_TRUE(set.personas.contains("bar"));
  EXPECT_EQ(set.presets.at("shooter").name, "New");
  EXPECT_EQ(persona_origin(set, "alpha"), PersonaOrigin::override);
  EXPECT_EQ(persona_origin(set, "mine"), PersonaOrigin::override);  // x1 came first
  EXPECT_EQ(persona_origin(set, "bar"), PersonaOrigin::bundled);
  EXPECT_EQ(persona_origin(set, "nobody"), PersonaOrigin::bundled);
  EXPECT_EQ(set.origins.size(), set.personas.size());

  // One root: no user root, every persona bundled.
  auto single = load({user});
  EXPECT_EQ(persona_origin(single, "mine"), PersonaOrigin::bundled);
  // Three roots: only the last is the user root.
  auto three = load({user, built_in, user});
  EXPECT_EQ(persona_origin(three, "mine"), PersonaOrigin::override);
  // Written only now, and the one file with this id: nothing is replaced, so the origin is user
  // rather than override.
  write_file(user / "personas/y.json", persona_json("fresh"));
  EXPECT_EQ(persona_origin(load({built_in, user}), "fresh"), PersonaOrigin::user);
}

// A root given alone counts as built-in, so each bad file here ends the load. Each one is removed
// before the next is written, because the load stops at the first error and a leftover could hide
// the new one.
TEST(ContentStore, OneBadFileFailsTheWholeLoad) {
  TempDir dir;
  const auto root = dir / "root";
  write_file(root / "personas/ok.json", persona_json("ok"));
  write_file(root / "presets/bad.json", "{\n  \"id\": \"x\",\n  \"name\": ,\n}");
  const auto bad = (root / "presets/bad.json").string();
  auto set = load_content(std::vector<fs::path>{root});
  ASSERT_FALSE(set);
  const auto* parse = std::get_if<ContentError::Parse>(&set.error().error);
  ASSERT_NE(parse, nullptr);
  EXPECT_EQ(parse->path, bad);
  EXPECT_EQ(parse->source.line, 3u);
  EXPECT_EQ(format_content_error(set.error()),
            "content file " + bad + " failed to parse: " + parse->source.text());
  EXPECT_TRUE(parse->source.text().ends_with(" at line 3 column 11")) << parse->source.text();

  fs::remove(root / "presets/bad.json");
  // A byte order mark is valid UTF-8, so the file gets past read_text and fails in the parser.
  write_file(root / "presets/bom.json", "\xEF\xBB\xBF" + preset_json("p"));
  EXPECT_TRUE(load_error({root}).starts_with(
      "content file " + (root / "presets/bom.json").string() + " failed to parse: "));
  fs::remove(root / "presets/bom.json");
  // The byte E9 opens a three-byte sequence, but a quote follows, so the UTF-8 check refuses the
  // file before it is parsed.
  write_file(root / "presets/latin1.json", "{\"id\":\"\xE9\"}");
  EXPECT_EQ(load_error({root}), "content file " + (root / "presets/latin1.json").string() +
                                    " could not be read: stream did not contain valid UTF-8");
  fs::remove(root / "presets/latin1.json");
  fs::create_directories(root / "presets/folder.json");
  EXPECT_EQ(load_error({root}), "content file " + (root / "presets/folder.json").string() +
                                    " could not be read: Is a directory");
  fs::remove(root / "presets/folder.json");
  // A FIFO would hang the load if it were opened for reading in the usual way.
  ASSERT_EQ(::mkfifo((root / "presets/pipe.json").c_str(), 0600), 0);
  EXPECT_EQ(load_error({root}), "content file " + (root / "presets/pipe.json").string() +
                                    " could not be read: not a regular file");
  fs::remove(root / "presets/pipe.json");
  EXPECT_EQ(load_error({root}), "ok");

  // The file parses; it is the guard that refuses it. The phrase matches despite its capitals and
  // is quoted in lower case in the message.
  write_file(root / "personas/z.json",
             persona_json("mimic", "Mimic", "It Sounds Like rain, always."));
  EXPECT_EQ(load_error({root}),
            "persona 'mimic' mentions \"sounds like\" \u2014 which may refer to a real person or "
            "their voice; confirm you hold the rights to use it");
}

// Each case puts one bad file beside good ones in the user root: the load goes on, keeps
// the good files and notes the bad one with its reason; the same file in the built-in
// root fails the load as before.
TEST(ContentStore, ABadFileOfTheUserRootIsPassedOverAndNoted) {
  // make puts the bad file at the path it is given; it runs once for the personas and, except in
  // the guarded case, again for the presets.
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string reason;  // the start of skipped_reason
  };
  const auto text = [](std::string body) {
    return [body](const fs::path& p) { write_file(p, body); };
  };
  const auto link_to = [](fs::path target) {
    return [target](const fs::path& p) { fs::create_symlink(target, p); };
  };
  // The cases fail at different stages: some at opening or reading, one at the UTF-8 check, some
  // in the parser and the last in the guard. The oversized file is one byte above kReadFileLimit,
  // and the link to nowhere.json is resolved from the link's own folder, where no such file
  // exists.
  const std::vector<Case> cases = {
      {"half-written", text(R"({"id":"half","name":"Ha)"), "failed to parse: "},
      {"wrong types", text(R"({"id":7,"name":"x","tagline":"t","role":"r","tone":[]})"),
       "failed to parse: invalid type"},
      {"not UTF-8", text("{\"id\":\"\xE9\"}"),
       "could not be read: stream did not contain valid UTF-8"},
      {"FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "could not be read: not a regular file"},
      {"link to /dev/zero", link_to("/dev/zero"), "could not be read: not a regular file"},
      {"over the size cap",
       [](const fs::path& p) { write_file(p, std::string(kReadFileLimit + 1, ' ')); },
       "could not be read: too large"},
      {"link loop", [](const fs::path& p) { fs::create_symlink(p, p); },
       "could not be read: Too many levels of symbolic links"},
      {"dangling link", link_to("nowhere.json"), "could not be read: No such file"},
      {"folder", [](const fs::path& p) { fs::create_directories(p); },
       "could not be read: Is a directory"},
      {"guarded", text(persona_json("mimic", "Mimic", "It sounds like rain.")),
       "persona 'mimic' mentions"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto built_in = dir / "built-in";
    const auto user = dir / "user";
    write_file(built_in / "personas/alpha.json", persona_json("alpha"));
    write_file(built_in / "presets/p.json", preset_json("p"));
    // a.json sorts before m.json and z.json after it, so finding "later" in the set proves the
    // load went on past the bad file.
    write_file(user / "personas/a.json", persona_json("mine"));
    write_file(user / "personas/z.json", persona_json("later"));
    write_file(user / "presets/a.json", preset_json("q"));
    fs::create_directories(user / "presets");
    const fs::path bad_persona = user / "personas/m.json";
    c.make(bad_persona);

    auto set = load_content(std::vector<fs::path>{built_in, user});
    ASSERT_TRUE(set) << format_content_error(set.error());
    EXPECT_EQ(set->personas.size(), 3u);
    EXPECT_TRUE(set->personas.contains("later"));
    EXPECT_EQ(set->presets.size(), 2u);
    ASSERT_EQ(set->skipped_personas.size(), 1u);
    EXPECT_EQ(set->skipped_personas[0].path, bad_persona.string());
    EXPECT_TRUE(skipped_reason(set->skipped_personas[0].error).starts_with(c.reason))
        << skipped_reason(set->skipped_personas[0].error);
    EXPECT_TRUE(set->skipped_presets.empty());

    // The same kind of file among the presets (the persona rules do not apply there).
    if (std::string_view(c.name) != "guarded") {
      // The bad persona is still in place, so this load has one bad file in each folder and must
      // note them in separate lists.
      c.make(user / "presets/m.json");
      set = load_content(std::vector<fs::path>{built_in, user});
      ASSERT_TRUE(set);
      EXPECT_EQ(set->presets.size(), 2u);
      ASSERT_EQ(set->skipped_presets.size(), 1u);
      EXPECT_EQ(set->skipped_presets[0].path, (user / "presets/m.json").string());
    }

    // In a built-in root it still fails the load.
    fs::rename(bad_persona, built_in / "personas/m.json");
    // The bad preset left in the user root would only be noted, so the failure comes from the
    // moved persona. The link loop still points at its old path, which is now gone, so here it
    // fails as a dangling link.
    EXPECT_FALSE(load_content(std::vector<fs::path>{built_in, user})) << c.name;
  }
}

TEST(ContentStore, LookupsAreExact) {
  ContentSet set;
  // The records are empty: lookups go by the map's key, not by the id inside the record.
  set.personas["alpha"] = Persona{};
  set.presets["p"] = GamePreset{};
  auto found = find_persona(set, "alpha");
  ASSERT_TRUE(found);
  // Same address: the lookup points into the set and copies nothing.
  EXPECT_EQ(*found, &set.personas.at("alpha"));
  auto missing = find_persona(set, "Alpha");
  ASSERT_FALSE(missing);
  EXPECT_EQ(format_content_error(missing.error()), "unknown persona 'Alpha'");
  EXPECT_EQ(format_content_error(find_preset(set, " p").error()), "unknown preset ' p'");
  EXPECT_TRUE(find_preset(set, "p"));
}

TEST(ContentStore, ErrorTexts) {
  using E = ContentError;
  EXPECT_EQ(format_content_error({E::PolicyViolation{"x"}}),
            "persona sheet 'x' references a real person or a voice to imitate; rejected by policy");
  EXPECT_EQ(format_content_error({E::Invalid{"name is required"}}), "name is required");
  EXPECT_EQ(format_content_error({E::Io{"/a/b.json", "Permission denied"}}),
            "content file /a/b.json could not be read: Permission denied");
  EXPECT_EQ(debug_content_error({E::PolicyPhrase{"x", "imitate"}}),
            R"(PolicyPhrase { id: "x", phrase: "imitate" })");
  EXPECT_EQ(debug_content_error({E::Parse{"p", json::Error{"bad", true, 1, 2}}}),
            R"(Parse { path: "p", source: "bad at line 1 column 2" })");
  EXPECT_EQ(debug_content_error({E::UnknownPreset{"q"}}), R"(UnknownPreset("q"))");
}

TEST(ContentStore, ScanTakesOnlyJsonNames) {
  const std::vector<fs::path> listing{"d/b.json", "d/.json",  "d/x.json.tmp", "d/X.JSON",
                                      "d/a.json", "d/..json", "d/json",       "d/c.tar.json"};
  // The given order stays, b before a; sorting is left to the loader. "..json" counts because its
  // last dot is not its first character, while ".json" has no extension.
  EXPECT_EQ(scan_json_files(listing),
            (std::vector<fs::path>{"d/b.json", "d/a.json", "d/..json", "d/c.tar.json"}));
}

}  // namespace
}  // namespace kestrelon
