/*
 * Checks the codec against fixed pairs in both directions, then checks that malformed text is
 * refused with the exact message, including the offset.
 */
#include "core/base64.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kestrelon {
namespace {

TEST(Base64, EncodesAndDecodesEachPaddingForm) {
  // The pairs cover zero, one and two padding signs. The explicit length keeps the leading zero
  // byte, which would otherwise end the string, and the last two pairs reach the symbols + and /.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"a", "YQ=="},
      {"ab", "YWI="},
      {"abc", "YWJj"},
      {"foobar", "Zm9vYmFy"},
      {std::string("\x00\xff\xfe", 3), "AP/+"},
      {std::string("\xfb\xff", 2), "+/8="},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(base64_encode(bytes), text) << text;
    auto back = base64_decode(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    EXPECT_EQ(*back, bytes) << text;
  }
}

TEST(Base64, DecodingRefusesWhatIsNotCanonical) {
  // The length is checked first, so "YQ=" reports no offset. In "Y===" the last two signs count as
  // padding, and the one at offset 1 is the first wrong symbol.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"YQ=", "invalid base64 length 3"},
      {"YQ", "invalid base64 length 2"},
      {"Y", "invalid base64 length 1"},
      {"YQ==YWJj", "invalid base64 symbol at offset 2"},  // padding before the end
      {"YW=j", "invalid base64 symbol at offset 2"},
      {"Y===", "invalid base64 symbol at offset 1"},
      {"====", "invalid base64 symbol at offset 0"},
      {"YW J", "invalid base64 symbol at offset 2"},
      {"YWJ-", "invalid base64 symbol at offset 3"},       // the URL alphabet is not this one
      {"YR==", "invalid base64 last symbol at offset 1"},  // unused bits set
      {"YWJ=", "invalid base64 last symbol at offset 2"},
  };
  for (const auto& [text, error] : cases) {
    auto r = base64_decode(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error(), error) << text;
  }
}

}  // namespace
}  // namespace kestrelon
