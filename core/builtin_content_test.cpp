// The content that ships with the program loads under the store's own rules, every
// persona is a sheet the editor would accept as it stands, the default settings name
// what is there, each game's preset knows the moments its feed produces, and the texts
// read well where the system puts them together.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "core/content_store.hpp"
#include "core/director.hpp"
#include "core/persona_rules.hpp"
#include "core/prompt.hpp"
#include "core/settings.hpp"

namespace kestrelon {
namespace {

namespace fs = std::filesystem;

fs::path built_in_root() {
  return fs::path(KESTRELON_SOURCE_DIR) / "content";
}

// Loads the shipped folder anew on each call. A failed load is recorded as a test failure and
// gives an empty set, so the caller runs on and its loops may then check nothing.
ContentSet built_in() {
  const std::vector<fs::path> roots{built_in_root()};
  auto set = load_content(roots);
  EXPECT_TRUE(set) << (set ? "" : format_content_error(set.error()));
  return set ? *set : ContentSet{};
}

TEST(BuiltInContent, LoadsAndHoldsWhatTheDefaultsName) {
  const auto set = built_in();
  const auto defaults = default_settings();
  EXPECT_TRUE(find_persona(set, defaults.persona_id));
  EXPECT_TRUE(find_preset(set, defaults.preset_id));
  EXPECT_GE(set.personas.size(), 4u);
  // Every file is read: nothing in the folder is shadowed by another file's id.
  EXPECT_EQ(set.personas.size(),
            static_cast<std::size_t>(std::distance(
                fs::directory_iterator(built_in_root() / "personas"), fs::directory_iterator())));
  // Each direct entry of the folder counts, so a stray file or subfolder that does not load as a
  // preset breaks the equality too.
  EXPECT_EQ(set.presets.size(),
            static_cast<std::size_t>(std::distance(
                fs::directory_iterator(built_in_root() / "presets"), fs::directory_iterator())));
}

TEST(BuiltInContent, PersonasAreTidyValidAndDistinct) {
  std::set<std::string> briefs;
  // The loop binds to a member of the temporary set, which keeps the whole set alive until the
  // loop ends.
  for (const auto& [id, persona] : built_in().personas) {
    // Equality means that normalizing has nothing left to change, so the sheet is already stored
    // in its tidy form.
    EXPECT_EQ(normalize_persona(persona), persona) << id;
    auto valid = validate_persona(persona);
    EXPECT_TRUE(valid) << id << ": " << (valid ? "" : format_content_error(valid.error()));
    EXPECT_TRUE(impersonation_guard(persona)) << id;
    EXPECT_FALSE(persona.rights) << id;
    EXPECT_FALSE(persona.samples.empty()) << id;
    EXPECT_FALSE(persona.voice.design_brief.empty()) << id;
    // insert() reports false for a text already in the set, so two personas with the same brief
    // fail at the second one.
    EXPECT_TRUE(briefs.insert(persona.voice.design_brief).second) << id;
  }
}

TEST(BuiltInContent, PresetsCoverTheirFeedsAndTheDefaultHotkeys) {
  const auto set = built_in();
  // The moments each game's reader produces.
  const std::vector<std::pair<std::string, std::vector<std::string>>> feeds{
      {"cs2", {"kill", "headshot", "killed", "victory", "defeat"}},
      {"dota2", {"kill", "multikill", "streak", "killed", "victory", "defeat"}},
      {"league-of-legends",
       {"kill", "killed", "multikill", "ace", "teamwipe", "objective", "victory", "defeat"}},
  };
  for (const auto& [id, events] : feeds) {
    auto preset = find_preset(set, id);
    // Stops the whole test for a missing preset, because the next loop dereferences the result.
    ASSERT_TRUE(preset) << id;
    for (const auto& e : events)
      EXPECT_TRUE((*preset)->events.contains(e)) << id << " " << e;
  }
  for (const auto& [id, preset] : set.presets) {
    // Required of each preset, not just those with a feed. For cs2 this adds "spotted" and "fail"
    // to the five moments checked above.
    for (const auto* e : {"kill", "killed", "spotted", "fail", "victory"}) {
      EXPECT_TRUE(preset.events.contains(e)) << id << " lacks the hotkey event " << e;
    }
    // Slots and callouts refer to events by id, and the id must exist in the same preset. A
    // callout with no phrases passes; an empty phrase does not.
    for (const auto& [slot, event] : preset.slots) {
      EXPECT_TRUE(preset.events.contains(event)) << id << " slot " << slot;
    }
    for (const auto& [event, phrases] : preset.callouts) {
      EXPECT_TRUE(preset.events.contains(event)) << id << " callout " << event;
      for (const auto& p : phrases)
        EXPECT_FALSE(p.empty()) << id << " " << event;
    }
    for (const auto& [event, def] : preset.events) {
      // For the description this tests presence, not content: an empty string would pass. The four
      // are joined, so a failure names the event but not which field is absent.
      EXPECT_TRUE(def.description && def.priority && def.label && def.group) << id << " " << event;
    }
  }
}

TEST(BuiltInContent, FavouriteTagsAreDeliveryTags) {
  const auto set = built_in();
  for (const auto& [id, persona] : set.personas) {
    for (const auto& tag : persona.favourite_tags) {
      // The size is tested first, so front() and back() never see an empty tag, and "[]" is
      // refused. The next bracket after the first must be the last character: "[softly]" finds it
      // at 7 = 8 - 1, while "[a][b]" finds one at 2 instead of 5 and fails.
      EXPECT_TRUE(tag.size() > 2 && tag.front() == '[' && tag.back() == ']' &&
                  tag.find_first_of("[]", 1) == tag.size() - 1)
          << id << ": " << tag;
    }
  }
  const auto persona = find_persona(set, "naturalist");
  const auto preset = find_preset(set, "extraction-shooter");
  ASSERT_TRUE(persona && preset);
  const auto prompt = build_system_prompt(PromptOptions{}, **persona, **preset);
  // One search string makes the tag line follow the general block directly. It also pins the tags
  // of "naturalist" and their order, so a change to that sheet's favourites needs a change here.
  EXPECT_NE(prompt.find(std::string(kDeliveryTagsBlock) +
                        "\nThis persona favours: [whispers] [with wonder] [softly] [pauses]\n"),
            std::string::npos)
      << prompt;
}

TEST(BuiltInContent, EventDescriptionsReadWellWithAMomentsWords) {
  std::size_t events = 0;
  for (const auto& [preset_id, preset] : built_in().presets) {
    for (const auto& [event_id, def] : preset.events) {
      ASSERT_TRUE(def.description) << preset_id << " " << event_id;
      ++events;
      MomentItem item;
      item.event_id = event_id;
      // Without a detail the moment is the bare description; with one, a full stop and a space
      // join the two.
      EXPECT_EQ(render_moment(item, preset.events), *def.description);
      item.detail = "line 0";
      const auto text = render_moment(item, preset.events);
      EXPECT_EQ(text, *def.description + ". line 0");
      EXPECT_EQ(text.find(".."), std::string::npos) << preset_id << ": " << text;
      EXPECT_FALSE(def.description->ends_with('.') || def.description->ends_with(' '))
          << preset_id << ": " << *def.description;
    }
  }
  // Keeps the loops from passing on little or no content. Events are counted per preset, so an id
  // shared by two presets counts twice.
  EXPECT_GE(events, 40u);
}

}  // namespace
}  // namespace kestrelon
