/*
 * Exercises stinger sets on real files: the tests that touch the disk write, read, list or delete
 * sets under a temporary folder of their own, so they share nothing but constants and can run in
 * any order. A set goes from key to folder path, then through a write that returns its manifest,
 * and that returned manifest is what later reads and listings are compared with. Some tests skip
 * the write and place set.json by hand, or rename a folder, to reach states a normal write does
 * not produce. The delete tests then follow the effects outward, to emptied parent folders, the
 * in-memory library, the activity entries and the reload request.
 */
#include "session/stingers/stinger_sets.hpp"

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/wav.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Every field is already clean, so the expected folder names are the fields themselves and only
// the last level differs, by its hash.
const SetKey kKey{"cartesia", "abc", "naturalist", "extraction-shooter"};
// Folder names must not change between versions: the hash is pinned.
const std::string kKeyHash = "f31e86e2";

// The samples hold a constant 0.25, not zeros. What the tests use is the file size, which grows
// with the sample count.
std::vector<std::uint8_t> wav(std::size_t samples) {
  const std::vector<float> silence(samples, 0.25f);
  return write_wav(silence, 16000, 1);
}

// The default length suits tests that look only at names and captions; tests that compare sizes or
// write many clips pass their own.
RenderedStinger stinger(std::string event, std::string caption, std::size_t samples = 160) {
  return {std::move(event), std::move(caption), wav(samples)};
}

// Directory iteration has no specified order, so the names are sorted to compare with a fixed
// list. Only direct children are listed, files and folders alike, and a missing folder throws,
// which fails the test.
std::vector<std::string> entry_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

// The preset goes into the JSON unescaped, so it must not contain quotes or backslashes. The clip
// and byte counts match no real files: reading and listing go by set.json alone and accept a set
// folder without audio.
std::string manifest_json(std::uint64_t rendered_at, std::string preset = "p") {
  return R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":")" + preset +
         R"(","model":"hosted","rendered_at":)" + std::to_string(rendered_at) +
         R"(,"clips":1,"bytes":3,"events":["kill"]})";
}

// One character gives one underscore however many bytes it takes: the two bytes of the accented e
// become "_", and a four-byte emoji followed by "!" becomes "__". Empty text and ".." pass through
// unchanged, so cleaning alone does not make a usable folder name and the key check has to refuse
// them.
TEST(StingerSetNames, SanitizeKeepsOnlySafeAsciiAndCountsCharactersOnce) {
  const std::vector<std::pair<std::string, std::string>> cases{
      {"\xC3\xA9lan vital", "_lan_vital"},
      {"persona:roaster", "persona_roaster"},
      {"a/b", "a_b"},
      {"a\\b", "a_b"},
      {"beta-2.1_x", "beta-2.1_x"},
      {"", ""},
      {"\xF0\x9F\x94\xA5!", "__"},
      {"..", ".."}};
  for (const auto& [in, out] : cases)
    EXPECT_EQ(sanitize_file_name(in), out) << in;
}

TEST(StingerSetWrite, LaysOutNumberedClipsPerEventAndWritesTheManifest) {
  TempDir root;
  // Each clip has a different length, so a clip stored under the wrong number or left out of the
  // byte total shows up as a size mismatch.
  std::vector<RenderedStinger> stingers{stinger("kill", "[laughs] one", 100),
                                        stinger("kill", "two", 200), stinger("kill", "three", 300),
                                        stinger("clutch_win", "four", 400),
                                        stinger("clutch_win", "five", 500)};
  // The manifest counts whole WAV files, so the headers are part of the sum.
  std::uint64_t total = 0;
  for (const auto& s : stingers)
    total += s.audio.size();

  const auto written = write_set_manifest(root.path(), kKey, "cartesia", stingers);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->key(), kKey);
  EXPECT_EQ(written->model, "cartesia");
  EXPECT_EQ(written->clips, 5u);
  EXPECT_EQ(written->bytes, total);
  // Events keep the order in which the stingers were given, "kill" first, whereas the sorted
  // folder listing below starts with "clutch_win".
  EXPECT_EQ(written->events, (std::vector<std::string>{"kill", "clutch_win"}));
  // The time differs on every run, so only a floor is checked; a field left at zero would fail.
  EXPECT_GT(written->rendered_at, 1'600'000'000u);

  const fs::path dir = root / "cartesia/abc/naturalist" / ("extraction-shooter-" + kKeyHash);
  EXPECT_EQ(stinger_set_dir(root.path(), kKey), dir);
  EXPECT_EQ(entry_names(dir), (std::vector<std::string>{"clutch_win", "kill", "set.json"}));
  // Numbering restarts at 01 in each event folder, and a clip and its caption share a number.
  EXPECT_EQ(entry_names(dir / "kill"),
            (std::vector<std::string>{"01.txt", "01.wav", "02.txt", "02.wav", "03.txt", "03.wav"}));
  EXPECT_EQ(entry_names(dir / "clutch_win"),
            (std::vector<std::string>{"01.txt", "01.wav", "02.txt", "02.wav"}));
  EXPECT_EQ(read_file(dir / "kill/01.txt"), "[laughs] one");
  // Index 4 is the second "clutch_win" stinger, hence file 02.
  EXPECT_EQ(read_file(dir / "clutch_win/02.wav").size(), stingers[4].audio.size());
  // The file must match the serialized form of the returned manifest byte for byte, so the
  // caller's copy and the disk cannot drift apart.
  EXPECT_EQ(read_file(dir / "set.json"), serialize_set_manifest(*written, true));
  EXPECT_EQ(read_set_manifest(root.path(), kKey), *written);
  // No scratch folder is left beside the set.
  EXPECT_EQ(entry_names(dir.parent_path()), (std::vector<std::string>{dir.filename()}));

  // The loader takes the folder the writer made; five WAV files count as five stingers, since
  // captions belong to their clips and are not counted themselves.
  StingerLibrary library;
  EXPECT_EQ(load_stinger_set(library, dir, set_key_text(kKey)), 5u);
}

// Two digits are a minimum width: 1 becomes "01", while 100 stays "100" and does not widen the
// earlier names to three digits.
TEST(StingerSetWrite, NumbersPastNinePadToTwoDigitsOnly) {
  TempDir root;
  std::vector<RenderedStinger> stingers(100, stinger("kill", "x", 1));
  ASSERT_TRUE(write_set_manifest(root.path(), kKey, "m", stingers));
  const fs::path kill = stinger_set_dir(root.path(), kKey) / "kill";
  for (const char* name : {"01.wav", "09.wav", "10.wav", "99.wav", "100.wav", "100.txt"})
    EXPECT_TRUE(fs::exists(kill / name)) << name;
  EXPECT_FALSE(fs::exists(kill / "010.wav"));
}

// The second write has no "death" stinger, so a "death" folder still present would mean the sets
// were merged instead of swapped. The check of the parent folder shows that neither the old set
// nor a scratch folder stays behind.
TEST(StingerSetWrite, RewriteReplacesTheWholeSet) {
  TempDir root;
  ASSERT_TRUE(
      write_set_manifest(root.path(), kKey, "m", {stinger("kill", "a"), stinger("death", "b")}));
  const auto again = write_set_manifest(root.path(), kKey, "m", {stinger("kill", "c")});
  ASSERT_TRUE(again);
  const fs::path dir = stinger_set_dir(root.path(), kKey);
  EXPECT_EQ(entry_names(dir), (std::vector<std::string>{"kill", "set.json"}));
  EXPECT_EQ(read_file(dir / "kill/01.txt"), "c");
  EXPECT_EQ(entry_names(dir.parent_path()), (std::vector<std::string>{dir.filename()}));
  EXPECT_EQ(read_set_manifest(root.path(), kKey), *again);
}

TEST(StingerSetWrite, FailureBeforeTheSwapKeepsTheOldSet) {
  TempDir root;
  const auto old = write_set_manifest(root.path(), kKey, "m", {stinger("kill", "old")});
  ASSERT_TRUE(old);
  // An event folder named set.json makes the last step, writing the manifest, fail.
  const auto failed = write_set_manifest(root.path(), kKey, "m",
                                         {stinger("kill", "new"), stinger("set.json", "x")});
  // By this point the new "kill" clips may already be on disk, but beside the old set and not
  // inside it, which is why the old caption must still be there.
  ASSERT_FALSE(failed);

  const fs::path dir = stinger_set_dir(root.path(), kKey);
  EXPECT_EQ(read_set_manifest(root.path(), kKey), *old);
  EXPECT_EQ(read_file(dir / "kill/01.txt"), "old");
  // Whatever the failed write leaves behind must not be listed as a set.
  EXPECT_EQ(list_stinger_set_manifests(root.path()), std::vector<SetManifest>{*old});
}

TEST(StingerSetWrite, RefusesKeysAndEventsThatWouldLeaveTheirLevel) {
  TempDir root;
  // This valid set is what a bad key could damage. Under the bare names, hosted/v/x/.. is
  // hosted/v, a parent of this set, so removing that path would take the set with it.
  const SetKey other{"hosted", "v", "x", "p"};
  const auto kept = write_set_manifest(root.path(), other, "m", {stinger("kill", "keep")});
  ASSERT_TRUE(kept);
  // The bad part appears at different levels, since each one is joined to the path separately.
  // Four ".." parts would climb four folders above the root.
  const std::vector<SetKey> bad_keys{{"", "v", "x", "p"},       {"hosted", ".", "x", "p"},
                                     {"hosted", "v", "..", ""}, {"hosted", "v", "x", ".."},
                                     {"hosted", "v", "x", ""},  {"..", "..", "..", ".."}};
  for (const auto& key : bad_keys) {
    SCOPED_TRACE(set_key_text(key));
    const auto written = write_set_manifest(root.path(), key, "m", {stinger("kill", "evil")});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::invalid_argument);
    const auto removed = remove_set_folder(root.path(), key);
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error(), std::errc::invalid_argument);
    EXPECT_FALSE(read_set_manifest(root.path(), key));
  }
  // The key is valid here and only the event name is bad. An empty name or "." would put clips
  // straight into the set folder, and ".." beside it; the whole write is refused and the existing
  // set stays.
  for (const char* event : {"", ".", ".."}) {
    SCOPED_TRACE(event);
    const auto written = write_set_manifest(root.path(), other, "m", {stinger(event, "evil")});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), std::errc::invalid_argument);
  }
  EXPECT_EQ(read_set_manifest(root.path(), other), *kept);
  EXPECT_EQ(read_file(stinger_set_dir(root.path(), other) / "kill/01.txt"), "keep");
}

TEST(StingerSetRead, ManifestMustBeCompleteAndExact) {
  TempDir root;
  const fs::path file = stinger_set_dir(root.path(), {"hosted", "v", "x", "p"}) / "set.json";
  const std::string good = manifest_json(7);
  // Surrounding whitespace and unknown members are accepted. Refused are a missing "bytes", a
  // negative or fractional number, a repeated member, an event that is not a string, text after
  // the object and a byte that is not valid UTF-8. The "extra" case cuts off the closing brace
  // with substr to append one more member.
  const std::vector<std::pair<std::string, bool>> cases{
      {good, true},
      {"  \n" + good + "\n ", true},
      {good.substr(0, good.size() - 1) + R"(,"extra":[1,2]})", true},
      {R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":"p","model":"m","rendered_at":1,"clips":1,"events":[]})",
       false},
      {R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":"p","model":"m","rendered_at":1,"clips":-1,"bytes":0,"events":[]})",
       false},
      {R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":"p","model":"m","rendered_at":1.5,"clips":1,"bytes":0,"events":[]})",
       false},
      {R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":"p","model":"m","model":"n","rendered_at":1,"clips":1,"bytes":0,"events":[]})",
       false},
      {R"({"provider":"hosted","voice_id":"v","persona_id":"x","preset_id":"p","model":"m","rendered_at":1,"clips":1,"bytes":0,"events":[3]})",
       false},
      {good + "x", false},
      {"\xFF" + good, false},
  };
  for (const auto& [text, readable] : cases) {
    SCOPED_TRACE(text);
    write_file(file, text);
    EXPECT_EQ(read_set_manifest(root.path(), {"hosted", "v", "x", "p"}).has_value(), readable);
  }
  fs::remove(file);
  EXPECT_FALSE(read_set_manifest(root.path(), {"hosted", "v", "x", "p"}));
}

TEST(StingerSetRead, ASetIsOnlyTheSetOfTheKeyItsManifestNames) {
  TempDir root;
  const SetKey rendered{"cartesia", "voice-A/x", "naturalist", "extraction-shooter"};
  ASSERT_TRUE(write_set_manifest(root.path(), rendered, "cartesia", {stinger("kill", "Nice.")}));
  EXPECT_TRUE(read_set_manifest(root.path(), rendered));
  // Voices whose ids clean to the same folder name get folders of their own, so each
  // keeps its set beside the other's.
  for (const std::string other : {"voice-A_x", "voice-A?x", "voice-A\\x"}) {
    // All three ids clean to "voice-A_x", just as "voice-A/x" does, so the first three levels are
    // shared and only the hash in the last folder name tells the sets apart.
    SCOPED_TRACE(other);
    const SetKey key{"cartesia", other, "naturalist", "extraction-shooter"};
    EXPECT_NE(stinger_set_dir(root.path(), key), stinger_set_dir(root.path(), rendered));
    EXPECT_EQ(stinger_set_dir(root.path(), key).parent_path(),
              stinger_set_dir(root.path(), rendered).parent_path());
    // Checked before this key's own write: the neighbouring sets in the same parent folder must
    // not be taken for it.
    EXPECT_FALSE(read_set_manifest(root.path(), key));
    const auto written = write_set_manifest(root.path(), key, "cartesia", {stinger("kill", other)});
    ASSERT_TRUE(written);
    EXPECT_EQ(read_set_manifest(root.path(), key), *written);
    EXPECT_TRUE(read_set_manifest(root.path(), rendered));
  }
  // The first set plus one for each of the three other voices.
  EXPECT_EQ(list_stinger_set_manifests(root.path()).size(), 4u);
}

// Sets written before the folder names carried the hash stay readable; rewriting or
// deleting the set of their key replaces or removes them, never another key's.
TEST(StingerSetRead, ASetUnderTheOldFolderNameIsReadReplacedAndRemoved) {
  TempDir root;
  // Both voices clean to "voice_1", so the two keys have the same legacy folder but different
  // hashed ones.
  const SetKey first{"cartesia", "voice/1", "x", "p"};
  const SetKey second{"cartesia", "voice_1", "x", "p"};
  const auto old = write_set_manifest(root.path(), first, "m", {stinger("kill", "old")});
  ASSERT_TRUE(old);
  const fs::path legacy = legacy_set_dir(root.path(), first);
  EXPECT_EQ(legacy, root / "cartesia/voice_1/x/p");
  EXPECT_EQ(legacy_set_dir(root.path(), second), legacy);
  // Renaming the hashed folder to the bare name recreates an older set, because only the folder
  // name differs and the manifest inside still names the first key.
  fs::rename(stinger_set_dir(root.path(), first), legacy);

  EXPECT_EQ(read_set_manifest(root.path(), first), *old);
  EXPECT_EQ(stored_set_dir(root.path(), first), legacy);
  StingerLibrary library;
  // The library entry is filed under the text passed in, here "k", and does not depend on the
  // folder name.
  EXPECT_EQ(load_stinger_set(library, stored_set_dir(root.path(), first), "k"), 1u);
  // The other key whose fields clean alike sees no set there, and its own write leaves it.
  EXPECT_FALSE(read_set_manifest(root.path(), second));
  // The manifest in the legacy folder names the first key, so for the second key the lookup falls
  // back to the path a new write would use.
  EXPECT_EQ(stored_set_dir(root.path(), second), stinger_set_dir(root.path(), second));
  ASSERT_TRUE(write_set_manifest(root.path(), second, "m", {stinger("kill", "second")}));
  ASSERT_TRUE(remove_set_folder(root.path(), second));
  EXPECT_EQ(read_file(legacy / "kill/01.txt"), "old");

  // Rewritten: the new folder holds the set, the old one is gone.
  const auto again = write_set_manifest(root.path(), first, "m", {stinger("kill", "new")});
  ASSERT_TRUE(again);
  EXPECT_FALSE(fs::exists(legacy));
  EXPECT_EQ(read_set_manifest(root.path(), first), *again);
  EXPECT_EQ(list_stinger_set_manifests(root.path()), std::vector<SetManifest>{*again});

  // Deleted while under the old name: removed, and its empty parents with it.
  fs::rename(stinger_set_dir(root.path(), first), legacy);
  // Removal has to find the set under its legacy name and then clear x, voice_1 and cartesia,
  // which hold nothing else.
  ASSERT_TRUE(remove_set_folder(root.path(), first));
  EXPECT_FALSE(read_set_manifest(root.path(), first));
  EXPECT_TRUE(fs::is_empty(root.path()));
}

TEST(StingerSetList, NewestFirstStableAndOnlyWithinFourLevels) {
  TempDir root;
  // Five manifests count, including the one directly in the root. Left out are the upper-case file
  // name, the one five levels down, the scratch folder ending in "~new" and the broken JSON. The
  // bare folder names do not matter, since the listing takes the key from each manifest.
  write_file(root / "a/v/x/old/set.json", manifest_json(100, "old"));
  write_file(root / "a/v/x/new/set.json", manifest_json(200, "new"));
  write_file(root / "b/v/x/tie1/set.json", manifest_json(150, "tie1"));
  write_file(root / "b/v/x/tie2/set.json", manifest_json(150, "tie2"));
  write_file(root / "set.json", manifest_json(50, "top"));
  write_file(root / "c/v/x/p/SET.JSON", manifest_json(300, "upper"));
  write_file(root / "c/v/x/p/kill/set.json", manifest_json(400, "deep"));
  write_file(root / "c/v/x/p~new/set.json", manifest_json(500, "scratch"));
  write_file(root / "c/v/x/bad/set.json", "{");

  std::vector<std::string> presets;
  for (const auto& m : list_stinger_set_manifests(root.path()))
    presets.push_back(m.preset_id);
  // The times come out as 200, 150, 150, 100, 50, so positions 1 and 2 are the ties and are
  // compared separately.
  ASSERT_EQ(presets.size(), 5u);
  EXPECT_EQ(presets[0], "new");
  EXPECT_EQ(presets[3], "old");
  EXPECT_EQ(presets[4], "top");
  // Equal times keep the order in which the walk met them.
  std::vector<std::string> walk_ties;
  // Directory order is unspecified, so the expected order of the ties comes from a second walk of
  // the unchanged tree instead of being written out.
  for (const auto& path : walk_set_folders(root.path(), 4)) {
    const auto name = path.parent_path().filename().string();
    if (name.starts_with("tie")) walk_ties.push_back(name);
  }
  EXPECT_EQ((std::vector<std::string>{presets[1], presets[2]}), walk_ties);

  EXPECT_TRUE(list_stinger_set_manifests(root / "missing").empty());
}

TEST(StingerSetRemove, ClearsEmptyParentsButNeverTheRootOrSharedFolders) {
  TempDir root;
  // This set has a provider folder to itself, while the other two share cartesia/v/x. Removing the
  // first of that pair must leave the shared parents, and removing the second clears them up to
  // the root.
  const SetKey alone{"hosted", "solo", "x", "p"};
  const SetKey first{"cartesia", "v", "x", "one"};
  const SetKey second{"cartesia", "v", "x", "two"};
  for (const auto& key : {alone, first, second})
    ASSERT_TRUE(write_set_manifest(root.path(), key, "m", {stinger("kill", "a")}));

  ASSERT_TRUE(remove_set_folder(root.path(), alone));
  EXPECT_FALSE(fs::exists(root / "hosted"));
  ASSERT_TRUE(remove_set_folder(root.path(), first));
  EXPECT_FALSE(fs::exists(stinger_set_dir(root.path(), first)));
  EXPECT_TRUE(read_set_manifest(root.path(), second));
  ASSERT_TRUE(remove_set_folder(root.path(), second));
  EXPECT_TRUE(fs::is_directory(root.path()));
  EXPECT_TRUE(fs::is_empty(root.path()));
  // A set that is not there is not an error.
  EXPECT_TRUE(remove_set_folder(root.path(), second));
}

// However the root was written, removing the last set keeps the root itself.
TEST(StingerSetRemove, EveryFormOfTheRootKeepsTheRoot) {
  // The root is a subfolder of the temporary folder, so a removal that climbs one level too far
  // deletes it visibly.
  TempDir base;
  const fs::path plain = base / "stingers";
  const std::string text = plain.string();
  struct Case {
    std::string given;
    std::string kept;
  };
  // "sub" is never created: the form is worked out from the text alone. A trailing separator
  // matters because a path ending in one has an extra empty last element and so compares unequal
  // to the same path without it.
  const Case cases[] = {{text, text},
                        {text + "/", text},
                        {text + "//", text},
                        {text + "/.", text},
                        {text + "/./", text},
                        {text + "/sub/..", text},
                        {(base / "." / "stingers").string(), text},
                        {"stingers/", "stingers"},
                        {"./stingers/.", "stingers"},
                        {"/", "/"}};
  const SetKey key{"hosted", "solo", "x", "p"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.given);
    EXPECT_EQ(stinger_root_form(c.given), fs::path(c.kept));
    // The relative forms and "/" are checked as text only; going further would write sets into the
    // working directory or the top of the file system.
    if (!c.kept.starts_with(base.path().string())) continue;
    fs::create_directories(plain);
    const fs::path root = stinger_root_form(c.given);
    ASSERT_TRUE(write_set_manifest(root, key, "m", {stinger("kill", "a")}));
    ASSERT_TRUE(remove_set_folder(root, key));
    EXPECT_TRUE(fs::is_directory(plain));
    EXPECT_TRUE(fs::is_empty(plain));
  }
}

TEST(StingerSetDelete, RemovesFilesAndLibraryEntriesThenAsksForAReload) {
  TempDir root;
  StingerLibrary library;
  std::vector<std::pair<ActivityKind, std::string>> entries;
  int reloads = 0;
  // The context refers to the library rather than owning a copy, so the deletion is visible in the
  // local one below.
  StingerSetDeleteContext context{
      root.path(), library,
      [&](ActivityKind kind, std::string message) { entries.emplace_back(kind, message); },
      [&] { ++reloads; }};
  ASSERT_TRUE(write_set_manifest(root.path(), kKey, "m", {stinger("kill", "a")}));
  ASSERT_EQ(load_stinger_set(library, stinger_set_dir(root.path(), kKey), set_key_text(kKey)), 1u);

  // One call has to clear both places: the entry in the library, found by the key's text, and the
  // folder with its empty parents.
  ASSERT_TRUE(delete_stinger_set_files(context, kKey));
  EXPECT_FALSE(has_stinger_set(library, set_key_text(kKey)));
  EXPECT_TRUE(fs::is_empty(root.path()));
  // Deleting again, with nothing on disk, still reports and reloads.
  ASSERT_TRUE(delete_stinger_set_files(context, kKey));
  const std::pair<ActivityKind, std::string> entry{
      ActivityKind::config, "Deleted stinger set cartesia/abc/naturalist/extraction-shooter"};
  EXPECT_EQ(entries, (std::vector{entry, entry}));
  EXPECT_EQ(reloads, 2);

  // A refused key leaves no activity entry and asks for no reload, so both counts stay at two.
  const auto refused = delete_stinger_set_files(context, {"..", "v", "x", "p"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(entries.size(), 2u);
  EXPECT_EQ(reloads, 2);

  // Without a stinger root there are no files to touch, so the same bad key is no longer refused
  // and the reload is still requested.
  context.stinger_root.reset();
  EXPECT_TRUE(delete_stinger_set_files(context, {"..", "v", "x", "p"}));
  EXPECT_EQ(reloads, 3);
}

// The keys are sorted before comparing, so the test does not depend on the order in which they are
// returned.
TEST(StingerSetRendering, ListsTheRendersInProgress) {
  const Guarded<std::set<std::string>> renders(std::set<std::string>{"a/b/c/d", "e/f/g/h"});
  auto keys = rendering_set_keys(renders);
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"a/b/c/d", "e/f/g/h"}));
}

}  // namespace
}  // namespace kestrelon
