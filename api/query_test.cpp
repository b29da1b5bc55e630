#include "api/query.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(ParseQuery, PiecesNamesAndValues) {
  const std::vector<QueryPair> expected = {
      {"event", "custom"}, {"context", "fell off"}, {"flag", ""}, {"", "x"}, {"a", "b=c"}};
  EXPECT_EQ(parse_query("event=custom&&context=fell+off&flag&=x&a=b=c&"), expected);
  EXPECT_TRUE(parse_query("").empty());
  EXPECT_TRUE(parse_query("&&&").empty());
  // Names are decoded too, so an encoded "token" is the name token.
  EXPECT_EQ(parse_query("%74oken=1"), (std::vector<QueryPair>{{"token", "1"}}));
}

}  // namespace
}  // namespace kestrelon
