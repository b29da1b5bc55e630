// Rule patterns on PCRE2: context templates, compile errors, and the limits that keep a
// pathological pattern from hanging the adapter's thread.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "integrations/games/line_regex.hpp"

namespace kestrelon {
namespace {

TEST(LineRegex, TemplatesReferToGroupsByNumberAndName) {
  auto re = LineRegex::compile(R"((\w+) killed (\w+) with (?<weapon>\w+)(?: \((headshot)\))?)");
  ASSERT_TRUE(re) << re.error();
  EXPECT_TRUE(re->jit());
  const std::string line = "12:00 Alice killed Bob with awp";
  ASSERT_EQ(re->search(line), SearchResult::match);
  const std::pair<const char*, const char*> cases[] = {
      {"$1 got $2 with the ${weapon}.", "Alice got Bob with the awp."},
      {"${1}x", "Alicex"},
      {"$1x", ""},
      {"$weapon!", "awp!"},
      {"[$4]", "[]"},
      {"[$9]", "[]"},
      {"$0", "Alice killed Bob with awp"},
      {"cost $$5", "cost $5"},
      {"a $ b", "a $ b"},
      {"${} ${1", "${} ${1"},
      {"trailing $", "trailing $"},
      {"${nosuch}", ""},
  };
  for (const auto& [tmpl, out] : cases)
    EXPECT_EQ(expand_template(tmpl, *re, 200), out) << tmpl;
  EXPECT_EQ(expand_template("$1 $1 $1", *re, 8), "Alice Al");
  EXPECT_EQ(expand_template("\u00e9\u00e9\u00e9", *re, 2), "\u00e9\u00e9");
  EXPECT_EQ(re->search("nothing here"), SearchResult::no_match);
}

TEST(LineRegex, LeftmostFirstAndUnicode) {
  auto re = LineRegex::compile("a|ab");
  ASSERT_TRUE(re);
  ASSERT_EQ(re->search("xab"), SearchResult::match);
  EXPECT_EQ(re->group(0), "a");
  auto word = LineRegex::compile(R"((?P<name>\w+) died)");
  ASSERT_TRUE(word);
  ASSERT_EQ(word->search("Zoë died"), SearchResult::match);
  EXPECT_EQ(word->group("name"), "Zoë");
}

TEST(LineRegex, BadPatternsAndLimits) {
  auto bad = LineRegex::compile("(unclosed");
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().find("at offset"), std::string::npos) << bad.error();

  auto evil = LineRegex::compile("^(a+)+$");
  ASSERT_TRUE(evil);
  const std::string line = std::string(64, 'a') + "!";
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(evil->search(line), SearchResult::limit);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_NE(evil->limit_text().find("limit"), std::string::npos) << evil->limit_text();
}

}  // namespace
}  // namespace kestrelon

namespace kestrelon {
namespace {

TEST(RequiredLiteral, OnlyTextThatEveryMatchHolds) {
  const std::pair<const char*, const char*> cases[] = {
      {R"(\[CHAT\] (\w+) was slain by (.+))", " was slain by "},
      {R"((\w+) killed (\w+) with)", " killed "},
      {R"(^\d\d:\d\d Player (\w+))", " Player "},
      {R"(\bheadshot\b)", "headshot"},
      {"abc|defgh", ""},
      {"(?i)headshot", ""},
      {"(?x)head shot", ""},
      {R"(\Qa.b\E)", ""},
      {"(*UCP)abcdef", ""},
      {"abcd?e", "abc"},
      {"abcd*e", "abc"},
      {"abcd+", "abc"},
      {"xyz{2}abc", "abc"},
      {"(ab){100}xy", ""},
      {R"(\x41\x{42}ZZ)", ""},
      {R"(\p{Lu}\pLword)", "word"},
      {R"(\g{1}\k<n>\1234done)", "done"},
      {"[abc]defg[^]x]hij", "defg"},
      {"[[:alpha:]]+ sword", " sword"},
      {"caf\u00e9?!!", "caf"},
      {"(?:grouped text)xy", ""},
      {"(?<name>inner)outer", "outer"},
      {R"(a\.b\.c\-d)", "a.b.c-d"},
      {"ab", ""},
      {"abcd{al|x", ""},
      {"ab{x}cdefg", "cdefg"},
      // A quote after \N is no argument of it: the alternatives stay at the top level.
      {R"(\N'abc|def'ghij)", ""},
      {R"(\N{U+41}\Nhello)", "hello"},
      // In a class a reference takes no argument: the class ends at its bracket.
      {R"(abcd[x\g{]|xyz)", ""},
      {R"([\x{5d}\k<]wxyz)", "wxyz"},
      // "[:" without a class name is plain text of the class, which ends at its bracket.
      {"[[:nope]wxyz", "wxyz"},
      {"(ab|cd)efgh", ""},
      // In a class "\c" takes the next character, a backslash too, as its argument.
      {R"([\c\\]xyz])", ""},
      {R"([\c\]wxyz)", "wxyz"},
  };
  for (const auto& [pattern, literal] : cases)
    EXPECT_EQ(required_literal(pattern), literal) << pattern;
}

TEST(RequiredLiteral, SearchStillFindsEveryMatch) {
  auto re = LineRegex::compile(R"(\[CHAT\] (\w+) died)");
  ASSERT_TRUE(re);
  EXPECT_EQ(re->required_text(), "[CHAT] ");
  EXPECT_EQ(re->search("[12:00] [Render thread/INFO]: [CHAT] Steve died"), SearchResult::match);
  EXPECT_EQ(re->group(1), "Steve");
  EXPECT_EQ(re->search("[CHAT] Steve lives"), SearchResult::no_match);
  EXPECT_EQ(re->search("[CHAT]"), SearchResult::no_match);
}

}  // namespace
}  // namespace kestrelon
