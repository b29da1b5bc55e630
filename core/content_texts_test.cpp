// The built-in content's texts as the system puts them together: a persona's favourite
// tags in the writer's prompt, and an event's description joined with a moment's words.
#include <gtest/gtest.h>

#include <string>

#include "core/director.hpp"
#include "core/prompt.hpp"
#include "testing/built_in_content.hpp"

namespace kestrelon {
namespace {

TEST(BuiltInTexts, FavouriteTagsAreDeliveryTags) {
  const auto set = testing::load_built_in_content();
  // An empty set would skip the loops below and pass without checking a single tag.
  ASSERT_FALSE(set.personas.empty());
  for (const auto& [id, persona] : set.personas) {
    for (const auto& tag : persona.favourite_tags) {
      // The size test comes first because front and back need a non-empty string, and it also
      // refuses []. The search from index 1 must meet its first bracket at the very end, so [a][b]
      // fails: it stops at index 2 of 6 characters.
      EXPECT_TRUE(tag.size() > 2 && tag.front() == '[' && tag.back() == ']' &&
                  tag.find_first_of("[]", 1) == tag.size() - 1)
          << id << ": " << tag;
    }
  }
  const auto persona = find_persona(set, "naturalist");
  const auto preset = find_preset(set, "extraction-shooter");
  ASSERT_TRUE(persona && preset);
  const auto prompt = build_system_prompt(PromptOptions{}, **persona, **preset);
  // The closing line break pins the list's end: a fifth tag would fail the match.
  EXPECT_NE(prompt.find(std::string(kDeliveryTagsBlock) +
                        "\nThis persona favours: [whispers] [with wonder] [softly] [pauses]\n"),
            std::string::npos)
      << prompt;
}

TEST(BuiltInTexts, EventDescriptionsReadWellWithAMomentsWords) {
  const auto set = testing::load_built_in_content();
  std::size_t events = 0;
  for (const auto& [preset_id, preset] : set.presets) {
    for (const auto& [event_id, def] : preset.events) {
      ASSERT_TRUE(def.description) << preset_id << " " << event_id;
      ++events;
      MomentItem item;
      item.event_id = event_id;
      EXPECT_EQ(render_moment(item, preset.events), *def.description);
      item.detail = "line 0";
      const auto text = render_moment(item, preset.events);
      // render_moment adds the full stop itself, so a description ending in one would yield two in
      // a row.
      EXPECT_EQ(text, *def.description + ". line 0");
      EXPECT_EQ(text.find(".."), std::string::npos) << preset_id << ": " << text;
      EXPECT_FALSE(def.description->ends_with('.') || def.description->ends_with(' '))
          << preset_id << ": " << *def.description;
    }
  }
  // A floor for the count, so that a set that lost most of its events cannot pass.
  EXPECT_GE(events, 40u);
}

}  // namespace
}  // namespace kestrelon
