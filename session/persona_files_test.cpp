// Persona files in the user root and the content reload.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "session/session.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using testing::ContentTree;
using testing::Runtime;

// A session over two content roots, the bundled one first and the user's second. The session is
// declared last and so destroyed first, while the content tree and the runtime it uses still
// exist.
struct PersonaFilesTest : ::testing::Test {
  Runtime runtime;
  ContentTree tree;
  std::shared_ptr<Session> session;

  void SetUp() override {
    SessionSettings settings = testing::arena_settings();
    SessionOptions o;
    o.executor = runtime.io.get_executor();
    // Every attempt to open an output fails, so the tests need no audio device.
    o.open_output_stream = [](std::string_view,
                              float) -> std::expected<std::shared_ptr<OutputStream>, AudioError> {
      return std::unexpected(AudioError::no_default_output());
    };
    session = *session_new(tree.roots, settings, std::move(o));
  }

  // A sheet that passes the persona checks when its id does, so a test varies only the id and the
  // name.
  static Persona sheet(std::string id, std::string name) {
    Persona p;
    p.id = std::move(id);
    p.name = std::move(name);
    p.tagline = "t";
    p.role = "a rival who mocks every missed shot";
    p.tone = {"dry"};
    return p;
  }
  std::filesystem::path user_file(std::string_view id) const {
    return tree.roots[1] / "personas" / (std::string(id) + ".json");
  }
  // The newest entry comes last in the list, hence back().
  std::string last_message() const { return recent_entries(*session, 1).back().message; }
};

// Follows one save from an untidy id to the file, the loaded set and the activity entries.
TEST_F(PersonaFilesTest, SavingWritesTheNormalizedSheetAndReloads) {
  auto saved = write_persona_file(*session, sheet("  Rival ", "The Rival"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(saved->id, "rival");
  // Comparing with the returned persona shows that the caller gets exactly what was written, not
  // its own input.
  EXPECT_EQ(testing::read_file(user_file("rival")), write_persona_json(*saved, true));
  EXPECT_FALSE(std::filesystem::exists(tree.roots[1] / "personas" / "rival.json.tmp"));
  EXPECT_TRUE(content_snapshot(*session)->personas.contains("rival"));
  const auto entries = recent_entries(*session, 2);
  // The save emits its entry only after the reload has succeeded, so "Content reloaded" comes
  // first.
  EXPECT_EQ(entries[0].message, "Content reloaded");
  EXPECT_EQ(entries[1].message, "Saved persona The Rival");
  EXPECT_EQ(entries[1].persona_id, "rival");
  // Nothing here starts the main loop, so the flag stays as the reload left it.
  EXPECT_TRUE(session->loop.flags.reload_stingers);
}

// The user's beta hides the bundled one of the same id. Deleting it removes only the user's file,
// and the reload that follows finds the bundled sheet again.
TEST_F(PersonaFilesTest, ABuiltInOverrideCanBeDeletedToBringTheOriginalBack) {
  ASSERT_TRUE(write_persona_file(*session, sheet("beta", "Beta Two")).has_value());
  EXPECT_EQ(persona_origin(*content_snapshot(*session), "beta"), PersonaOrigin::override);
  ASSERT_TRUE(remove_persona_file(*session, "beta").has_value());
  EXPECT_EQ(persona_origin(*content_snapshot(*session), "beta"), PersonaOrigin::bundled);
  EXPECT_EQ(content_snapshot(*session)->personas.at("beta").name, "Beta");
  EXPECT_EQ(last_message(), "Deleted persona beta");
}

TEST_F(PersonaFilesTest, RefusalsTouchNoFile) {
  auto builtin = remove_persona_file(*session, "alpha");
  ASSERT_FALSE(builtin.has_value());
  EXPECT_EQ(builtin.error().text(),
            "bundled personas can't be deleted \u2014 duplicate and edit instead");
  EXPECT_FALSE(remove_persona_file(*session, "nobody").has_value());
  // Used as a file name, this id would climb out of the user's personas folder.
  EXPECT_FALSE(remove_persona_file(*session, "../builtin/personas/alpha").has_value());
  EXPECT_TRUE(std::filesystem::exists(tree.roots[0] / "personas" / "alpha.json"));

  // The one-letter id is what is refused; a one-letter name gets through the checks, as the
  // single-root test shows. The ContentError alternative sets this apart from the folder and write
  // failures, which are plain messages.
  auto broken = write_persona_file(*session, sheet("x", "X"));
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(std::holds_alternative<ContentError>(broken.error().value));
}

TEST_F(PersonaFilesTest, DeletingTheActivePersonaMovesToTheFirstOne) {
  ASSERT_TRUE(write_persona_file(*session, sheet("aaron", "Aaron")).has_value());
  SessionSettings s = settings_snapshot(*session);
  s.persona_id = "aaron";
  ASSERT_TRUE(update_settings(*session, s).has_value());
  ASSERT_TRUE(remove_persona_file(*session, "aaron").has_value());
  EXPECT_EQ(settings_snapshot(*session).persona_id, "alpha");
  EXPECT_EQ(last_message(), "Deleted persona aaron");
}

// Unlike a bad user file, which is skipped, a bad bundled file fails the whole load. The sheet was
// written before that, so it is on disk while the session still runs on its earlier content.
TEST_F(PersonaFilesTest, ABrokenBuiltInFileFailsTheReloadButKeepsTheSave) {
  testing::write_file(tree.roots[0] / "personas" / "zz.json", "{ not json");
  auto saved = write_persona_file(*session, sheet("rival", "The Rival"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(std::filesystem::exists(user_file("rival")));
  EXPECT_FALSE(content_snapshot(*session)->personas.contains("rival"));
}

// A bad file beside the user's own neither stops the start nor the saves and deletes after
// it; it is reported once, when it is first met.
TEST_F(PersonaFilesTest, ABadUserFileIsReportedOnceAndStopsNothing) {
  const auto bad = tree.roots[1] / "personas" / "half.json";
  testing::write_file(bad, R"({"id":"half","na)");
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  // A second session over the same roots, created after the bad file was written, so it meets the
  // file in its first load.
  auto started = session_new(tree.roots, testing::arena_settings(), std::move(o));
  ASSERT_TRUE(started.has_value()) << format_content_error(started.error());
  const auto skipped_entries = [](const Session& s) {
    std::vector<std::string> out;
    for (const ActivityEntry& e : recent_entries(s, 100))
      if (e.kind == ActivityKind::error) out.push_back(e.message);
    return out;
  };
  const std::string reported =
      "Skipped persona file " + bad.string() + ": failed to parse: EOF while parsing a string";
  // Only the start of the message is compared, since the parser may add more detail after it.
  EXPECT_THAT(skipped_entries(**started), ::testing::ElementsAre(::testing::StartsWith(reported)));

  ASSERT_TRUE(write_persona_file(**started, sheet("rival", "The Rival")).has_value());
  EXPECT_TRUE(content_snapshot(**started)->personas.contains("rival"));
  ASSERT_TRUE(remove_persona_file(**started, "rival").has_value());
  EXPECT_FALSE(content_snapshot(**started)->personas.contains("rival"));
  // The save and the delete each reloaded the content. Both met an entry equal to the one already
  // known, so still only one is reported.
  EXPECT_EQ(skipped_entries(**started).size(), 1u);
  // The skipped list is rebuilt by each load, so the file stays listed for as long as it is
  // broken, even though it is no longer reported.
  ASSERT_EQ(content_snapshot(**started)->skipped_personas.size(), 1u);

  // The running session meets it on its next reload, and a fixed file drops it.
  ASSERT_TRUE(write_persona_file(*session, sheet("rival", "The Rival")).has_value());
  // The fixture's session was loaded before the bad file existed, so for this session the file is
  // new and is reported here.
  EXPECT_THAT(skipped_entries(*session), ::testing::ElementsAre(::testing::StartsWith(reported)));
  testing::write_file(bad, write_persona_json(sheet("half", "Half"), true));
  ASSERT_TRUE(reload_content(*session).has_value());
  EXPECT_TRUE(content_snapshot(*session)->skipped_personas.empty());
  EXPECT_TRUE(content_snapshot(*session)->personas.contains("half"));
}

// The active persona's and preset's files break on disk: the running session goes on with
// their last good copies (each file listed as skipped, once), and a start with the same
// broken files says once which persona and preset stand in for them.
TEST_F(PersonaFilesTest, AnActivePersonaOrPresetWhoseFileBreaksKeepsItsLastGoodCopy) {
  // Both records must load well and become active first: a last good copy is kept only for the
  // active ids, and only if the set before the reload had it.
  ASSERT_TRUE(write_persona_file(*session, sheet("my-owl", "My Owl")).has_value());
  const auto preset_file = tree.roots[1] / "presets" / "my-arena.json";
  std::string preset(testing::kArenaPreset);
  // The seven characters replaced are the word arena and its two quotes, so a longer id containing
  // it would not match.
  preset.replace(preset.find("\"arena\""), 7, "\"my-arena\"");
  testing::write_file(preset_file, preset);
  ASSERT_TRUE(reload_content(*session).has_value());
  SessionSettings mine = settings_snapshot(*session);
  mine.persona_id = "my-owl";
  mine.preset_id = "my-arena";
  ASSERT_TRUE(update_settings(*session, mine).has_value());

  testing::write_file(user_file("my-owl"), R"({"id":"my-owl","na)");
  testing::write_file(preset_file, "{");
  // The fixture has no output device: its error entries are not the content's.
  const auto errors = [](const Session& s) {
    // Collects the error entries about content, leaving out those the missing output device
    // causes.
    std::vector<std::string> out;
    for (const ActivityEntry& e : recent_entries(s, 200))
      if (e.kind == ActivityKind::error && !e.message.starts_with("Audio: "))
        out.push_back(e.message);
    return out;
  };
  // Saving another persona reloads the content; a second reload changes nothing.
  ASSERT_TRUE(write_persona_file(*session, sheet("rival", "The Rival")).has_value());
  // Here the earlier set is itself one that holds rescued copies. The second reload passes only if
  // the first kept the file paths along with the records.
  ASSERT_TRUE(reload_content(*session).has_value());
  const ContentSnapshot content = content_snapshot(*session);
  ASSERT_TRUE(content->personas.contains("my-owl"));
  EXPECT_EQ(content->personas.at("my-owl").name, "My Owl");
  // The origin must be carried over as well, or the kept persona would no longer count as the
  // user's own.
  EXPECT_EQ(persona_origin(*content, "my-owl"), PersonaOrigin::user);
  EXPECT_TRUE(content->presets.contains("my-arena"));
  EXPECT_TRUE(content->personas.contains("rival"));
  EXPECT_THAT(
      errors(*session),
      ::testing::ElementsAre(
          ::testing::StartsWith("Skipped persona file " + user_file("my-owl").string() + ": "),
          ::testing::StartsWith("Skipped preset file " + preset_file.string() + ": ")));
  // An event is still accepted while both active files are broken.
  EXPECT_TRUE(push_event(*session, TriggerSource::hotkey, "kill", std::nullopt, std::nullopt));
  EXPECT_EQ(settings_snapshot(*session).persona_id, "my-owl");

  SessionOptions o;
  o.executor = runtime.io.get_executor();
  // A new session has no earlier set to take copies from, so it falls back to the first persona
  // and preset that loaded.
  auto started = session_new(tree.roots, mine, std::move(o));
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(settings_snapshot(**started).persona_id, "alpha");
  EXPECT_EQ(settings_snapshot(**started).preset_id, "arena");
  const auto said = errors(**started);
  // Counted rather than compared as a whole list, since the skipped files add entries of their
  // own.
  EXPECT_EQ(std::ranges::count(said, "Persona my-owl could not be loaded; using alpha instead"), 1);
  EXPECT_EQ(std::ranges::count(said, "Preset my-arena could not be loaded; using arena instead"),
            1);
}

// Four threads save the same id ten times each. Which name ends up in the file depends on timing,
// so the test asks only that the text parses as one whole sheet with the right id.
TEST_F(PersonaFilesTest, ConcurrentSavesOfOneIdNeverTearTheFile) {
  std::vector<std::thread> savers;
  for (int t = 0; t < 4; ++t) {
    savers.emplace_back([&, t] {
      // Results are dropped, since only the final file matters here.
      for (int i = 0; i < 10; ++i)
        (void)write_persona_file(*session, sheet("rival", "Rival " + std::to_string(t)));
    });
  }
  for (auto& t : savers)
    t.join();
  const std::string text = testing::read_file(user_file("rival"));
  auto back = read_persona_text(text);
  ASSERT_TRUE(back.has_value()) << text;
  EXPECT_EQ(back->id, "rival");
}

TEST_F(PersonaFilesTest, ALeftoverLinkAtTheOldTemporaryNameIsNeverWrittenThrough) {
  // A link where an earlier writer kept its temporary file must not send the sheet
  // into a file outside the folder.
  const auto outside = tree.roots[1] / "outside.txt";
  testing::write_file(outside, "keep");
  // No save has created the folder yet, and the link needs it.
  std::filesystem::create_directories(tree.roots[1] / "personas");
  std::filesystem::create_symlink(outside, tree.roots[1] / "personas" / "rival.json.tmp");
  auto saved = write_persona_file(*session, sheet("rival", "The Rival"));
  ASSERT_TRUE(saved.has_value()) << saved.error().text();
  EXPECT_EQ(testing::read_file(outside), "keep");
  EXPECT_EQ(testing::read_file(user_file("rival")), write_persona_json(*saved, true));
}

// The sheet itself is valid, so the save gets as far as the check on the number of roots and is
// refused there, before a path is built.
TEST_F(PersonaFilesTest, WithOneRootThereIsNoUserFolder) {
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  SessionSettings settings = default_settings();
  auto single = *session_new({tree.roots[0]}, settings, std::move(o));
  auto saved = write_persona_file(*single, sheet("rival", "R"));
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().text(), "no user content folder configured");
}

}  // namespace
}  // namespace kestrelon
