// Definition files: the strict reader's texts, and which files of which roots load.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "integrations/games/adapter_defs.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

TEST(AdapterDefinition, MinimalDefinitionTakesTheDefaults) {
  // The unknown key with its nested value is skipped, and a null preset_id reads like an absent
  // one.
  auto def =
      read_adapter_definition(R"({"id":"x","name":"X","preset_id":null,"extra":[1,{"a":2}]})");
  ASSERT_TRUE(def) << def.error();
  EXPECT_EQ(def->kind, "log");
  EXPECT_EQ(def->description, "");
  EXPECT_EQ(def->setup, "");
  EXPECT_FALSE(def->preset_id);
  EXPECT_TRUE(def->paths.empty());
  EXPECT_TRUE(def->rules.empty());

  // Whitespace around the document is accepted, and so are fields in another order than the record
  // lists them.
  auto full = read_adapter_definition(
      " \r\n\t{\"rules\":[{\"event\":\"kill\",\"pattern\":\"a(b)\",\"context\":null,"
      "\"cooldown_ms\":5000}],\"id\":\"y\",\"name\":\"Y\",\"kind\":\"other\"}\n");
  ASSERT_TRUE(full) << full.error();
  ASSERT_EQ(full->rules.size(), 1u);
  EXPECT_EQ(full->rules[0].cooldown_ms, 5000u);
  EXPECT_FALSE(full->rules[0].context);
  EXPECT_EQ(full->kind, "other");
}

// Each case is one way to fail. Null is refused for fields that have a default, such as setup,
// although the optional preset_id takes it. A cooldown must be written as a plain whole number:
// 1e3 is a type error even though it equals 1000, while -1 has the right type but a value out of
// range. A leading UTF-8 byte order mark is refused as well.
TEST(AdapterDefinition, RefusesWhatTheFormatDoesNotAllow) {
  struct Case {
    const char* text;
    const char* error_part;
  };
  const Case cases[] = {
      {R"({"id":"x"})", "missing field `name`"},
      {R"({"id":"x","name":"a","name":"b"})", "duplicate field `name`"},
      {R"({"id":"x","name":"X","setup":null})", "invalid type: null"},
      {R"({"id":"x","name":"X","kind":null})", "invalid type: null"},
      {R"({"id":"x","name":"X","paths":null})", "invalid type: null"},
      {R"({"id":"x","name":"X","rules":[{"pattern":"a"}]})", "missing field `event`"},
      {R"({"id":"x","name":"X","rules":[{"pattern":"a","event":"e","cooldown_ms":-1}]})",
       "invalid value"},
      {R"({"id":"x","name":"X","rules":[{"pattern":"a","event":"e","cooldown_ms":1.5}]})",
       "invalid type"},
      {R"({"id":"x","name":"X","rules":[{"pattern":"a","event":"e","cooldown_ms":1e3}]})",
       "invalid type"},
      {R"({"id":"x","name":"X"} x)", "trailing characters"},
      {"\xEF\xBB\xBF{\"id\":\"x\",\"name\":\"X\"}", "expected value"},
      {R"(["x","X"])", "invalid type"},
  };
  for (const Case& c : cases) {
    auto def = read_adapter_definition(c.text);
    ASSERT_FALSE(def) << c.text;
    EXPECT_NE(def.error().find(c.error_part), std::string::npos) << c.text << " -> " << def.error();
    // Whatever the cause, the text must carry the position, since it is all that the log shows
    // about the mistake besides the path.
    EXPECT_NE(def.error().find(" at line "), std::string::npos) << def.error();
  }
}

// Of the entries in the built-in folder only B.json, a.json and gsi.json load. The others fail for
// one reason each: an upper-case extension, a name that is all dot and no extension, a missing
// name field, a byte that is not UTF-8, and a folder named like a file.
TEST(AdapterFolders, ReadsJsonFilesInByteOrderAndLaterRootsWin) {
  TempDir dir;
  const fs::path builtin = dir / "builtin";
  const fs::path user = dir / "user";
  write_file(builtin / "adapters" / "a.json", R"({"id":"same","name":"from a"})");
  write_file(builtin / "adapters" / "B.json", R"({"id":"same","name":"from B"})");
  write_file(builtin / "adapters" / "c.JSON", R"({"id":"upper","name":"ignored"})");
  write_file(builtin / "adapters" / ".json", R"({"id":"dot","name":"ignored"})");
  write_file(builtin / "adapters" / "only-id.json", R"({"id":"only"})");
  write_file(builtin / "adapters" / "latin1.json", "{\"id\":\"l\",\"name\":\"\xE9\"}");
  fs::create_directories(builtin / "adapters" / "folder.json");
  write_file(builtin / "adapters" / "gsi.json",
             R"({"id":"cs2-gsi","name":"built-in","kind":"gsi_cs2"})");
  write_file(user / "adapters" / "mine.json", R"({"id":"cs2-gsi","name":"mine","kind":"gsi_cs2"})");

  const auto one = load_adapter_dir(builtin / "adapters");
  ASSERT_EQ(one.size(), 3u);
  // "B.json" sorts before "a.json": the later file of the two with one id is a.json.
  EXPECT_EQ(one[0].name, "from B");
  EXPECT_EQ(one[1].name, "from a");

  // The built-in root yields "same" and "cs2-gsi"; the user root then replaces the second, so two
  // ids remain. The missing root adds nothing and is no error.
  const auto all = load_all_adapters({builtin, user, dir / "missing"});
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all.at("same").name, "from a");
  EXPECT_EQ(all.at("cs2-gsi").name, "mine");

  // The loader appends "adapters" to each root itself, so passing the adapters folder makes it
  // look one level too deep and find nothing.
  EXPECT_TRUE(load_all_adapters({dir / "missing", user / "adapters"}).empty());
}

TEST(BuiltInAdapters, EveryFileLoadsAndEachGameFeedHasItsDefinition) {
  const fs::path root = KESTRELON_CONTENT_DIR;
  std::size_t files = 0;
  // Counted without list_json_files, so that a fault in the listing cannot hide itself.
  for (const auto& e : fs::directory_iterator(root / "adapters"))
    files += e.path().extension() == ".json";
  const auto all = load_all_adapters({root});
  // The sizes differ when a file is refused, and also when two files share an id, because the map
  // then holds one entry for both.
  EXPECT_EQ(all.size(), files);
  ASSERT_TRUE(all.contains("cs2-gsi"));
  EXPECT_EQ(all.at("cs2-gsi").kind, "gsi_cs2");
  ASSERT_TRUE(all.contains("dota2-gsi"));
  EXPECT_EQ(all.at("dota2-gsi").kind, "gsi_dota2");
  ASSERT_TRUE(all.contains("lol-live"));
  EXPECT_EQ(all.at("lol-live").kind, "lol_live");
  for (const auto& [id, def] : all) {
    EXPECT_FALSE(def.setup.empty()) << id;
    // The tilde is refused anywhere in a path, not just at its start.
    for (const auto& path : def.paths)
      EXPECT_EQ(path.find('~'), std::string::npos) << id;
  }
}

}  // namespace
}  // namespace kestrelon
