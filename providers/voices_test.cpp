/*
 * Checks how the voice-list readers treat good, odd and broken replies. Table cases go through
 * parsed() into parse_elevenlabs_voice one element at a time; whole replies go to
 * read_elevenlabs_voices, which drops bad elements singly, and to read_cartesia_voice, which
 * refuses a misfit outright. Cartesia voices are also turned into picker entries to check their
 * category and description.
 */
#include "providers/voices.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

// A text that does not parse marks the test as failed but does not stop it: the caller gets a
// default Value, and the empty result is never dereferenced.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(ElevenLabsVoices, ElementsBecomeEntriesOrAreSkipped) {
  struct Case {
    std::string element;
    std::optional<VoiceEntry> want;
  };
  // A missing or non-text name falls back to the id, while an empty name is text and stays empty.
  // An empty description gives way to the joined labels. A null preview_url becomes nullopt, but
  // "" is kept.
  const std::vector<Case> cases{
      {R"({"voice_id":"abc"})", VoiceEntry{"abc", "abc", "elevenlabs", "", "", std::nullopt}},
      {R"({"voice_id":"v","name":"","category":"premade","description":"Warm","preview_url":""})",
       VoiceEntry{"v", "", "elevenlabs", "premade", "Warm", ""}},
      {R"({"voice_id":"v","name":5,"category":null,"preview_url":null,"description":""})",
       VoiceEntry{"v", "v", "elevenlabs", "", "", std::nullopt}},
      {R"({"voice_id":"v","description":"","labels":{"gender":"female","age":"middle_aged",)"
       R"("accent":"","use_case":"social_media","extra":"x"}})",
       VoiceEntry{"v", "v", "elevenlabs", "", "female \u00b7 middle aged \u00b7 social media",
                  std::nullopt}},
      {R"({"voice_id":"v","labels":{"descriptive":"deep","description":"a_b","gender":3}})",
       VoiceEntry{"v", "v", "elevenlabs", "", "deep \u00b7 a b", std::nullopt}},
      {R"({"voice_id":"v","labels":[]})", VoiceEntry{"v", "v", "elevenlabs", "", "", std::nullopt}},
      {R"({"voice_id":""})", VoiceEntry{"", "", "elevenlabs", "", "", std::nullopt}},
      {R"({"voice_id":7,"name":"n"})", std::nullopt},
      {R"({"name":"n"})", std::nullopt},
      {R"({})", std::nullopt},
      {R"("abc")", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_elevenlabs_voice(parsed(c.element)), c.want) << c.element;
  }
}

TEST(ElevenLabsVoices, ReplyKeepsOrderAndSkipsBadNeighbours) {
  auto entries =
      read_elevenlabs_voices(R"({"voices":[{"voice_id":"a"},{"voice_id":1},{"voice_id":"b"}]})");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].id, "a");
  EXPECT_EQ(entries[1].id, "b");
  for (auto reply : {"[]", R"({"voices":{}})", "{}", "not json"}) {
    EXPECT_TRUE(read_elevenlabs_voices(reply).empty()) << reply;
  }
}

TEST(CartesiaVoices, PagedAndBareRepliesGiveTheSameVoices) {
  // The fourth voice is an array whose items fill the fields in declared order, so its last item,
  // true, is is_public.
  const std::string list =
      R"([{"id":"1","name":"One","description":"d","is_owner":true,"is_public":true},)"
      R"({"id":"2","name":"Two","extra":{}},)"
      R"({"id":"3","name":"Three","is_owner":false,"is_public":false,"description":null},)"
      R"(["4","Four",null,null,true]])";
  auto bare = read_cartesia_voice(list);
  auto paged = read_cartesia_voice(R"({"has_more":true,"data":)" + list + R"(,"next":null})");
  ASSERT_TRUE(bare) << bare.error();
  ASSERT_TRUE(paged) << paged.error();
  EXPECT_EQ(*bare, *paged);
  ASSERT_EQ(bare->size(), 4u);
  std::vector<std::string> categories;
  for (const auto& v : *bare)
    categories.push_back(cartesia_voice_entry(v).category);
  // Ownership outranks is_public: voice 1 has both set and is custom. Absent flags (voice 2) give
  // library, and two false ones (voice 3) give shared.
  EXPECT_EQ(categories, (std::vector<std::string>{"custom", "library", "shared", "library"}));
  EXPECT_EQ(cartesia_voice_entry((*bare)[0]),
            (VoiceEntry{"1", "One", "cartesia", "custom", "d", std::nullopt}));
  EXPECT_EQ(cartesia_voice_entry((*bare)[2]).description, "");
}

TEST(CartesiaVoices, RepliesThatFitNeitherFormAreRefused) {
  // Misfits of shape share this message, be it a missing or repeated key, a wrong type or too few
  // array items.
  const std::string refused = "data did not match any variant of untagged enum Resp";
  for (auto reply :
       {R"([{"id":"1"}])", R"({"data":[{"id":"1","name":"a","name":"b"}]})", R"({"data":5})",
        R"({"voices":[]})", R"([{"id":"1","name":"n","is_owner":1}])", R"([["1"]])", "5"}) {
    auto got = read_cartesia_voice(reply);
    ASSERT_FALSE(got) << reply;
    EXPECT_EQ(got.error(), refused) << reply;
  }
  // Text that is not JSON gets a different message, which names the line of the error.
  auto syntax = read_cartesia_voice("[{");
  ASSERT_FALSE(syntax);
  EXPECT_NE(syntax.error(), refused);
  EXPECT_NE(syntax.error().find("line 1"), std::string::npos) << syntax.error();
}

}  // namespace
}  // namespace kestrelon
