#include "core/uuid.hpp"

#include <gtest/gtest.h>

#include <set>

namespace kestrelon {
namespace {

TEST(Uuid, TextFormAndVersionBits) {
  Uuid fixed;
  for (std::size_t i = 0; i < 16; ++i)
    fixed.bytes[i] = static_cast<std::uint8_t>(i * 17);
  EXPECT_EQ(fixed.text(), "00112233-4455-6677-8899-aabbccddeeff");

  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const auto text = uuid_v4_text();
    ASSERT_EQ(text.size(), 36u);
    EXPECT_EQ(text[14], '4') << text;
    EXPECT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
    for (std::size_t c = 0; c < text.size(); ++c) {
      if (c == 8 || c == 13 || c == 18 || c == 23) {
        EXPECT_EQ(text[c], '-');
      } else {
        EXPECT_TRUE((text[c] >= '0' && text[c] <= '9') || (text[c] >= 'a' && text[c] <= 'f'));
      }
    }
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
}  // namespace kestrelon
