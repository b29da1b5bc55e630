#include "api/query.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(FormDecode, PlusPercentAndBrokenEscapes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"fell+off+a+cliff", "fell off a cliff"},
      {"a%20b%2Bc", "a b+c"},
      {"%41%6a%4A", "AjJ"},
      {"100%", "100%"},
      {"%zz%4", "%zz%4"},
      {"%e2%80%94", "\u2014"},
      {"%ff", "\ufffd"},
      {"a%00b", std::string("a\0b", 3)},
      {"", ""},
  };
  for (const auto& [in, out] : cases)
    EXPECT_EQ(form_decode(in), out) << in;
}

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
