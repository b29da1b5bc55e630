/*
 * Checks the fixed names, labels and numbers of the enumerations, first through the direct lookups
 * and then through JSON. Several error texts are compared in full, so a change to their wording or
 * to the order of the situation or priority names shows up here.
 */
#include "core/enums.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/json_record.hpp"

namespace kestrelon {
namespace {

TEST(Enums, NamesAreExactAndCaseSensitive) {
  EXPECT_EQ(priority_from_name("context"), Priority::context);
  EXPECT_EQ(trigger_source_from_name("watch"), TriggerSource::watch);
  EXPECT_EQ(trigger_source_from_name("system"), TriggerSource::system);
  EXPECT_EQ(vibe_from_name("match-energy"), Vibe::match_energy);
  // The lookup folds no case, trims no space and does not take an underscore for the hyphen.
  for (auto bad : {"match_energy", "Funny", " funny", "funny "}) {
    EXPECT_FALSE(vibe_from_name(bad)) << bad;
  }
  EXPECT_EQ(key_kind_from_name("relay_restore"), KeyKind::relay_restore);
  EXPECT_EQ(vibe_label(Vibe::match_energy), "Match the moment");
  EXPECT_EQ(situation_label(Situation::defensive), "Careful");
  EXPECT_EQ(key_kind_env(KeyKind::eleven_labs), "ELEVENLABS_API_KEY");
  EXPECT_EQ(key_kind_entry(KeyKind::relay), "kestrelon_device_token");
  EXPECT_EQ(static_cast<int>(Situation::endgame), 7);
}

TEST(Enums, JsonFormsAndErrors) {
  // An object with the name as its single key and null as its value reads like the plain string.
  auto list = json::from_text<std::vector<Situation>>(R"(["squad","solo",{"squad":null}])");
  ASSERT_TRUE(list) << list.error().text();
  EXPECT_EQ(*list, (std::vector<Situation>{Situation::squad, Situation::solo, Situation::squad}));
  EXPECT_TRUE(json::from_text<std::vector<Situation>>("[]"));

  // "Squad" is the label of squad, not its name.
  auto label = json::from_text<std::vector<Situation>>(R"(["Squad"])");
  ASSERT_FALSE(label);
  EXPECT_EQ(label.error().message,
            "unknown variant `Squad`, expected one of `solo`, `duo`, `squad`, `pve_event`, "
            "`aggressive`, `defensive`, `looting`, `endgame`");
  EXPECT_EQ(unknown_priority_text("URGENT"),
            "unknown variant `URGENT`, expected one of `context`, `low`, `normal`, `high`, "
            "`urgent`");
  // For a value of the wrong type the error carries the enumeration's own name, not the list of
  // names.
  auto wrong = json::from_text<Priority>("5");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message, "invalid type: integer `5`, expected enum Priority");
  auto two_keys = json::from_text<Priority>(R"({"low":null,"high":null})");
  EXPECT_FALSE(two_keys);
  EXPECT_EQ(json::to_text(Vibe::match_energy), "\"match-energy\"");
}

}  // namespace
}  // namespace kestrelon
