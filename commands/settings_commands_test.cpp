// set_settings and get_content against a real session, data folder and hotkey
// supervision: what a change rebuilds, what it writes, how the trigger bindings follow a
// preset change, and the catalog's cards and order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "commands/commands_test_support.hpp"
#include "commands/settings_commands.hpp"
#include "core/content_store.hpp"
#include "core/settings.hpp"
#include "session/session.hpp"
#include "shell/catalog.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"

namespace kestrelon::commands {
namespace {

using testing::CommandFixture;
using testing::read_file;
using testing::write_file;

// A second preset whose slots carry arena's kill and death over.
constexpr std::string_view kArenaWithSlots = R"({"id":"arena","name":"Arena","description":"d",
"player_term":"player","slots":{"takedown":"kill","fall":"death"},
"events":{"kill":{"description":"a kill","priority":"high"},"death":{"description":"died"},
          "ace":{"description":"ace","priority":"urgent"},"loot":{"description":"loot"}}})";
// Pairs with arena through the slots: "takedown" is "kill" there and "frag" here, so a kill
// binding becomes a frag binding, while "fall" is "death" in both. There is no "ace" or "loot"
// event here.
constexpr std::string_view kDuel = R"({"id":"duel","name":"Duel","description":"one on one",
"player_term":"duellist","slots":{"takedown":"frag","fall":"death"},
"events":{"frag":{"label":"Frag"},"death":{"description":"down"}}})";

// Wraps the whole record under the "settings" key, since the command takes a complete record and
// refuses a partial one.
json::Value args_with(const SessionSettings& settings) {
  json::Object o;
  o.set("settings", json::to_value(settings));
  return o;
}

// Sees only the entries that the log still keeps, so a count is meaningful as a difference between
// two readings taken close together, not as a total.
std::size_t count_prefixed(const Session& session, std::string_view prefix) {
  std::size_t n = 0;
  for (const ActivityEntry& e : recent_entries(session, 1000))
    n += e.message.starts_with(prefix) ? 1 : 0;
  return n;
}

// The paths and helpers below depend on world, which therefore has to be declared first.
struct SetSettings : ::testing::Test {
  CommandFixture world;
  std::filesystem::path settings_file = *world.folder.settings_path();
  std::filesystem::path hotkeys_file = world.folder.hotkeys_path();

  void SetUp() override {
    // Replaces the fixture's arena preset with one that has slots and adds duel. The session has
    // already loaded its content by now, so without the reload below it would know neither.
    write_file(world.builtin / "presets" / "arena.json", kArenaWithSlots);
    write_file(world.builtin / "presets" / "duel.json", kDuel);
    ASSERT_TRUE(reload_content(world.session()));
  }
  SessionSettings current() { return settings_snapshot(world.session()); }
  // Each provider set-up logs one line that begins with "Writer: ", so the number of such lines
  // stands for the number of rebuilds.
  std::size_t rebuilds() { return count_prefixed(world.session(), "Writer: "); }
};

TEST_F(SetSettings, RebuildsOnlyWhatTheChangeNeedsAndSavesTheFile) {
  // The same record again: nothing rebuilt, the file written, the reply the record.
  const SessionSettings same = current();
  const std::size_t before = rebuilds();
  const Reply reply = world.call("set_settings", args_with(same));
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_EQ(reply->text(), json::to_text(same));
  EXPECT_EQ(rebuilds(), before);
  // The file holds the indented form and the reply the compact one, both of the same record. It is
  // written even when nothing changed.
  EXPECT_EQ(read_file(settings_file), json::to_text(same, true));
  // With the preset unchanged there is nothing to remap, so no hotkey daemon is launched.
  EXPECT_TRUE(world.launches().empty());

  // The clip length alone: only the clip configuration.
  SessionSettings clips = same;
  // Clip length doesn't concern the writer, speaker or listening providers, so the new value
  // reaches the clip configuration while the rebuild count stands still.
  clips.clip_seconds = 30;
  ASSERT_TRUE(world.call("set_settings", args_with(clips)));
  EXPECT_EQ(rebuilds(), before);
  ASSERT_TRUE(world.session().clips.config.get());
  EXPECT_EQ(world.session().clips.config.get()->clip_seconds, 30u);

  // Each provider-class change rebuilds the providers once.
  struct Change {
    const char* what;
    void (*apply)(SessionSettings&);
  };
  // The rows build on each other, since each starts from the session's current settings. The
  // second writer row goes from "m2" to "m3" and so shows that a new model name within the same
  // tier is enough for a rebuild.
  const Change changes[] = {
      {"writer model", [](SessionSettings& s) { s.writer = WriterTier::anthropic_byok("m2"); }},
      {"writer model again",
       [](SessionSettings& s) { s.writer = WriterTier::anthropic_byok("m3"); }},
      {"speaker",
       [](SessionSettings& s) {
         // Automatic choice is switched off as well, because the provider set-up would otherwise
         // pick the speaker itself. The next row switches it on again.
         s.speaker_auto = false;
         s.speaker = SpeakerTier::eleven_labs_byok("flash");
       }},
      {"automatic speaker", [](SessionSettings& s) { s.speaker_auto = !s.speaker_auto; }},
      {"speech-to-text", [](SessionSettings& s) { s.stt = SttTier::OpenAi; }},
      {"viewer channel", [](SessionSettings& s) { s.viewer_channel = "somewhere"; }},
  };
  for (const Change& c : changes) {
    SessionSettings next = current();
    c.apply(next);
    // Read anew for each row, so the check below is for exactly one more rebuild and not merely at
    // least one.
    const std::size_t n = rebuilds();
    const Reply r = world.call("set_settings", args_with(next));
    ASSERT_TRUE(r) << c.what << ": " << r.error();
    EXPECT_EQ(rebuilds(), n + 1) << c.what;
    // The reply is what the session now holds (the automatic speaker is the provider
    // set-up's pick); the file holds the record as given.
    EXPECT_EQ(r->text(), json::to_text(current())) << c.what;
    EXPECT_EQ(read_file(settings_file), json::to_text(next, true)) << c.what;
  }
}

TEST_F(SetSettings, RefusalsChangeNothing) {
  const SessionSettings before = current();
  const std::string saved = json::to_text(before, true);
  write_file(settings_file, saved);

  // A record with only some of its fields isn't merged into the current settings; the first
  // missing field is reported.
  const Reply missing = world.call("set_settings", R"({"settings":{"preset_id":"arena"}})");
  EXPECT_EQ(missing.error(),
            "invalid args `settings` for command `set_settings`: missing field `persona_id`");
  const Reply absent = world.call("set_settings", R"({})");
  EXPECT_EQ(absent.error(),
            "invalid args `settings` for command `set_settings`: command set_settings missing "
            "required key settings");

  SessionSettings unknown = before;
  unknown.preset_id = "nope";
  // This change is valid by itself. It travels with the unknown preset to show that a refused
  // record is refused whole: neither field reaches the session or the file.
  unknown.clip_seconds = 40;
  EXPECT_EQ(world.call("set_settings", args_with(unknown)).error(), "unknown preset 'nope'");
  EXPECT_EQ(json::to_text(current()), json::to_text(before));
  EXPECT_EQ(read_file(settings_file), saved);
}

// A save that fails (a full disk; here a folder in the file's place) leaves the session
// with the values that the page shows again and the next start reads.
TEST_F(SetSettings, AFailedSavePutsTheSessionsSettingsBack) {
  const SessionSettings before = current();
  // Puts a folder where the settings file belongs, with another folder inside so that it can't be
  // removed as an empty one. Every attempt to write the file now fails.
  std::filesystem::create_directories(settings_file / "in-the-way");
  SessionSettings louder = before;
  louder.volume = 33;
  louder.clip_seconds = 40;
  const Reply changed = world.call("set_settings", args_with(louder));
  ASSERT_FALSE(changed);
  EXPECT_FALSE(changed.error().empty());
  // The new volume and clip length are both gone again, so the session doesn't run on values that
  // the next start wouldn't find.
  EXPECT_EQ(json::to_text(current()), json::to_text(before));

  // Choosing a persona's voice also saves the settings, so it has to undo its change in the same
  // way when the save fails.
  const std::string voice_args =
      R"({"personaId":")" + before.persona_id + R"(","provider":"cartesia","voiceId":"voice-9"})";
  const Reply voice = world.call("set_persona_voice", std::string_view(voice_args));
  ASSERT_FALSE(voice);
  EXPECT_EQ(json::to_text(current()), json::to_text(before));

  // Once the file can be written, the same change holds.
  std::filesystem::remove_all(settings_file);
  // The same record as before now succeeds, which shows that the failed attempt left nothing
  // behind that blocks a later one.
  ASSERT_TRUE(world.call("set_settings", args_with(louder)));
  EXPECT_EQ(current().volume, 33);
  EXPECT_EQ(read_file(settings_file), json::to_text(louder, true));
}

TEST_F(SetSettings, WithoutAListeningApiAPresetChangeRemapsButStartsNoDaemon) {
  // Port 0 marks the local API as not listening. The bindings file is still rewritten below, but
  // no daemon is started.
  world.state->api_port = 0;
  write_file(hotkeys_file, R"({"bindings":[{"keys":"F1","action":"trigger","event":"kill"}]})");
  // Taken before the change: an unchanged generation afterwards, together with zero supervisors,
  // shows that no start was attempted.
  const std::uint64_t generation = hotkey_generation(*world.state->hotkeys);
  SessionSettings duel = current();
  duel.preset_id = "duel";
  ASSERT_TRUE(world.call("set_settings", args_with(duel)));
  // The takedown slot led from arena's "kill" to duel's "frag", so the file was remapped without a
  // daemon.
  EXPECT_NE(read_file(hotkeys_file).find("\"frag\""), std::string::npos);
  EXPECT_EQ(hotkey_generation(*world.state->hotkeys), generation);
  EXPECT_EQ(hotkey_supervisors(*world.state->hotkeys), 0u);
}

TEST_F(SetSettings, APresetChangeCarriesTriggerBindingsOver) {
  // Only F1 is to change: "kill" fills arena's takedown slot. "custom" and "ace" fill no slot, and
  // "death" is the same in both presets. F5 is no trigger, F6 spells the action with a capital, F7
  // has a number for its event and "odd" isn't an object. All of these must pass through with
  // their values intact.
  const std::string bindings = R"({
  "bindings": [
    {"keys": "F1", "action": "trigger", "event": "kill", "note": 1},
    {"keys": "F2", "action": "trigger", "event": "custom"},
    {"keys": "F3", "action": "trigger", "event": "death"},
    {"keys": "F4", "action": "trigger", "event": "ace"},
    {"keys": "F5", "action": "toggle_mute"},
    {"keys": "F6", "action": "Trigger", "event": "kill"},
    {"keys": "F7", "action": "trigger", "event": 5},
    "odd"
  ],
  "version": 2
})";
  write_file(hotkeys_file, bindings);
  SessionSettings duel = current();
  duel.preset_id = "duel";
  const Reply reply = world.call("set_settings", args_with(duel));
  ASSERT_TRUE(reply) << reply.error();
  // The rewrite sorts the keys within each object and indents by two spaces, so "action" now
  // precedes "keys". Keys the remap doesn't use, "note" and "version", survive, and the bindings
  // keep their order.
  EXPECT_EQ(read_file(hotkeys_file), R"({
  "bindings": [
    {
      "action": "trigger",
      "event": "frag",
      "keys": "F1",
      "note": 1
    },
    {
      "action": "trigger",
      "event": "custom",
      "keys": "F2"
    },
    {
      "action": "trigger",
      "event": "death",
      "keys": "F3"
    },
    {
      "action": "trigger",
      "event": "ace",
      "keys": "F4"
    },
    {
      "action": "toggle_mute",
      "keys": "F5"
    },
    {
      "action": "Trigger",
      "event": "kill",
      "keys": "F6"
    },
    {
      "action": "trigger",
      "event": 5,
      "keys": "F7"
    },
    "odd"
  ],
  "version": 2
})");
  // The daemon is launched in the background, so the test waits for it and doesn't look just once.
  ASSERT_TRUE(testing::eventually([&] { return world.launches().size() == 1; }));
  const auto launches = world.launches();
  // Refers into the local copy made on the line above, which must therefore outlive it. The daemon
  // is told which bindings file to read by its path among the arguments.
  const auto& args = launches[0].args;
  EXPECT_NE(std::find(args.begin(), args.end(), hotkeys_file.string()), args.end());

  // Back again: nothing maps to a change for bindings that only mute, so the file and
  // the daemon are left alone.
  const std::string mute_only = R"({"bindings":[{"keys":"F5","action":"toggle_mute"}]})";
  write_file(hotkeys_file, mute_only);
  SessionSettings arena = current();
  arena.preset_id = "arena";
  ASSERT_TRUE(world.call("set_settings", args_with(arena)));
  // Compared as raw text: even a rewrite that only reordered or indented the keys would fail here.
  EXPECT_EQ(read_file(hotkeys_file), mute_only);
  EXPECT_EQ(world.launches().size(), 1u);

  // An unreadable bindings file only stops the remap.
  write_file(hotkeys_file, "{not json");
  // The session is on arena at this point, so the older duel record is a real preset change and
  // the remap is attempted. Its failure must not fail the command.
  ASSERT_TRUE(world.call("set_settings", args_with(duel)));
  EXPECT_EQ(current().preset_id, "duel");
  // The unreadable text is left for the user as it was and not replaced by an empty set of
  // bindings.
  EXPECT_EQ(read_file(hotkeys_file), "{not json");
}

// Builds the content by hand and needs no session, so the whole catalog text can be compared.
TEST(ContentCatalog, CardsInByteOrderWithTheirFixedLists) {
  auto persona = [](std::string id, std::string name) {
    Persona p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.tagline = "t";
    p.samples = {"one", "two"};
    // Deliberately not in alphabetical order: samples and tags have to come out in the order in
    // which the persona lists them.
    p.favourite_tags = {"b", "a"};
    return p;
  };
  ContentSet set;
  set.personas["zed"] = persona("zed", "Zed");
  set.personas["Ace"] = persona("Ace", "Ace");
  // Setting the field is what makes has_cartesia_voice true for "Ace". "zed" leaves it unset and
  // gets false.
  set.personas["Ace"].voice.cartesia = "";
  set.personas["Ace"].family_safe = true;
  // Origins are kept apart from the personas and joined to them by id when the cards are made.
  set.origins = {{"zed", PersonaOrigin::override}, {"Ace", PersonaOrigin::user}};
  GamePreset preset;
  preset.id = "duel";
  preset.name = "Duel";
  preset.description = "d";
  preset.player_term = "p";
  preset.events["frag"].label = "Frag";
  // Each event sets one field and leaves the rest unset, to show that unset fields appear in the
  // catalog as null and aren't dropped.
  preset.events["Big"].priority = Priority::urgent;
  // The card has no place for these notes, so the text must not turn up in the expected catalog.
  preset.context_notes = "left out";
  set.presets["duel"] = preset;

  // Byte order puts capitals before small letters: "Ace" precedes "zed" although it was added
  // later, and "Big" precedes "frag". Keys inside the persona, preset and event cards are sorted
  // too, while the outer keys keep their fixed order from "personas" to "notice".
  EXPECT_EQ(content_catalog(set).text(),
            R"({"personas":[)"
            R"({"family_safe":true,"favourite_tags":["b","a"],"has_cartesia_voice":true,)"
            R"("has_elevenlabs_voice":false,"id":"Ace","name":"Ace","origin":"user",)"
            R"("samples":["one","two"],"tagline":"t"},)"
            R"({"family_safe":false,"favourite_tags":["b","a"],"has_cartesia_voice":false,)"
            R"("has_elevenlabs_voice":false,"id":"zed","name":"Zed","origin":"override",)"
            R"("samples":["one","two"],"tagline":"t"}],)"
            R"("presets":[{"description":"d","events":{)"
            R"("Big":{"description":null,"group":null,"label":null,"priority":"urgent"},)"
            R"("frag":{"description":null,"group":null,"label":"Frag","priority":null}},)"
            R"("id":"duel","name":"Duel","player_term":"p"}],)"
            R"("vibes":[{"id":"funny","label":"Funny"},{"id":"sarcastic","label":"Sarcastic"},)"
            R"({"id":"serious","label":"Serious"},{"id":"hype","label":"Hype"},)"
            R"({"id":"match-energy","label":"Match the moment"}],)"
            R"("situations":[{"id":"solo","label":"Solo"},{"id":"duo","label":"Duo"},)"
            R"({"id":"squad","label":"Squad"},{"id":"pve_event","label":"PvE event"},)"
            R"({"id":"aggressive","label":"Aggro"},{"id":"defensive","label":"Careful"},)"
            R"({"id":"looting","label":"Loot run"},{"id":"endgame","label":"Endgame"}],)"
            R"("notice":"Game names are trademarks of their respective owners. Kestrelon is not )"
            R"(affiliated with, endorsed by, or sponsored by any game publisher."})");

  const std::string empty = content_catalog(ContentSet{}).text();
  // The lists of personas and presets are present even when empty, and the vibes don't depend on
  // the content at all.
  EXPECT_TRUE(empty.starts_with(R"({"personas":[],"presets":[],"vibes":[{)")) << empty;
  // With no file passed over, the "skipped" key is missing altogether, not present with empty
  // lists.
  EXPECT_EQ(empty.find("skipped"), std::string::npos);

  // A file of the user's that the load passed over is listed with its reason.
  ContentSet passed;
  // The entry pairs the file's path with the error that kept it out; the error is turned into
  // readable text for the catalog.
  passed.skipped_presets.push_back(
      {"/u/presets/x.json", ContentError{ContentError::Io{"/u/presets/x.json", "Is a directory"}}});
  const std::string listed = content_catalog(passed).text();
  // "skipped" comes after all the other keys. One entry is enough for both of its lists to appear,
  // so the personas list is there but empty.
  EXPECT_TRUE(listed.ends_with(R"("skipped":{"personas":[],"presets":[{"path":"/u/presets/x.json",)"
                               R"("reason":"could not be read: Is a directory"}]}})"))
      << listed;
}

TEST(ContentCatalog, CommandReadsTheSessionsContent) {
  CommandFixture world;
  // Uses the id of a built-in persona, so this file must take that one's place and not add a third
  // card.
  write_file(world.roots.back() / "personas" / "beta.json",
             testing::persona_json("beta", "Beta Mine", ""));
  // The file was written after the session had loaded its content, so it stays unseen until this
  // reload.
  ASSERT_TRUE(reload_content(world.session()));
  const Reply reply = world.call("get_content");
  ASSERT_TRUE(reply) << reply.error();
  // A reference into the reply, which has to stay alive for the checks below.
  const json::Array& personas = reply->find("personas")->as_array();
  // Still two: the user's "beta" stands in for the built-in one. It also guards the indexing that
  // follows.
  ASSERT_EQ(personas.size(), 2u);
  EXPECT_EQ(personas[1].find("name")->as_string(), "Beta Mine");
  EXPECT_EQ(personas[1].find("origin")->as_string(), "override");
  EXPECT_EQ(personas[0].find("origin")->as_string(), "bundled");
  EXPECT_EQ(reply->find("presets")->as_array()[0].find("id")->as_string(), "arena");
}

}  // namespace
}  // namespace kestrelon::commands
