#include "core/utf8.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/json.hpp"

namespace kestrelon::utf8 {
namespace {

struct DecodeCase {
  std::string bytes;
  char32_t cp;
  std::size_t len;
  bool valid;
};

TEST(Utf8, DecodesEachFormAndRefusesWhatIsNotUtf8) {
  const std::vector<DecodeCase> cases = {
      {"A", U'A', 1, true},
      {"\xC2\xA0", 0xA0, 2, true},
      {"\xE2\x80\xAF", 0x202F, 3, true},
      {"\xF0\x9F\x98\x80", 0x1F600, 4, true},
      {"\xF4\x8F\xBF\xBF", 0x10FFFF, 4, true},
      // Overlong forms of a space and of a slash are not characters.
      {"\xC0\xA0", kReplacement, 1, false},
      {"\xC1\xBF", kReplacement, 1, false},
      {"\xE0\x80\xA0", kReplacement, 1, false},
      {"\xF0\x80\x80\xA0", kReplacement, 1, false},
      // Surrogates and code points beyond U+10FFFF.
      {"\xED\xA0\x80", kReplacement, 1, false},
      {"\xF4\x90\x80\x80", kReplacement, 1, false},
      {"\xF5\x80\x80\x80", kReplacement, 1, false},
      // A lone continuation byte; a sequence cut short covers what it had.
      {"\x80", kReplacement, 1, false},
      {"\xE2\x80", kReplacement, 2, false},
      {"\xE2\x80"
       "A",
       kReplacement, 2, false},
      {"\xF0\x9F\x98", kReplacement, 3, false},
  };
  for (const auto& c : cases) {
    const Char got = decode_at(c.bytes, 0);
    EXPECT_EQ(got.cp, c.cp) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(got.len, c.len) << ::testing::PrintToString(c.bytes);
    EXPECT_EQ(got.valid, c.valid) << ::testing::PrintToString(c.bytes);
    // Each character encodes back to the bytes it was read from.
    if (!c.valid) continue;
    std::string encoded;
    append(encoded, c.cp);
    EXPECT_EQ(encoded, c.bytes) << ::testing::PrintToString(c.bytes);
  }
}

TEST(Utf8, WhiteSpaceTableIsUnicodesWhiteSpaceProperty) {
  const std::vector<char32_t> white = {0x09,   0x0A,   0x0B,   0x0C,   0x0D,   0x20,   0x85,
                                       0xA0,   0x1680, 0x2000, 0x2001, 0x2002, 0x2003, 0x2004,
                                       0x2005, 0x2006, 0x2007, 0x2008, 0x2009, 0x200A, 0x2028,
                                       0x2029, 0x202F, 0x205F, 0x3000};
  std::size_t count = 0;
  for (char32_t cp = 0; cp < 0x11000; ++cp) {
    if (is_white_space(cp)) ++count;
  }
  EXPECT_EQ(count, white.size());
  for (const char32_t cp : white)
    EXPECT_TRUE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
  // Look-alikes that are not white space.
  for (const char32_t cp : {0x00, 0x1F, 0x180E, 0x200B, 0x2060, 0xFEFF, 0xFFFD})
    EXPECT_FALSE(is_white_space(cp)) << std::hex << static_cast<unsigned>(cp);
}

struct TrimCase {
  std::string in;
  std::string out;
};

TEST(Utf8, TrimRemovesWhiteSpaceOnlyAtCharacterBoundaries) {
  const std::vector<TrimCase> cases = {
      {"", ""},
      {" \t\n", ""},
      {"  a b  ", "a b"},
      {"\xC2\xA0"
       "x"
       "\xE3\x80\x80",
       "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9x\xC2\x85", "x"},
      // An overlong space is not white space: it stays, at either end.
      {"\xC0\xA0x\xC0\xA0", "\xC0\xA0x\xC0\xA0"},
      // A continuation byte that looks like the end of a space stays.
      {"x\xA0", "x\xA0"},
      {"x\x80\x80\x80\xA0", "x\x80\x80\x80\xA0"},
      // Zero-width characters are not white space.
      {"\xE2\x80\x8Bx\xEF\xBB\xBF", "\xE2\x80\x8Bx\xEF\xBB\xBF"},
      {"\xF0\x9F\x98\x80 ", "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim(c.in), c.out) << ::testing::PrintToString(c.in);
  EXPECT_EQ(trim_start("  a "), "a ");
  EXPECT_EQ(trim_end("  a "), "  a");
}

// A format's own white space: only the bytes named go, so a no-break space or a line
// break that the format does not count stays part of the value.
TEST(Utf8, AsciiTrimTakesOnlyTheBytesNamed) {
  struct Case {
    std::string in;
    const char* bytes;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"", " \t", ""},
      {" \t ", " \t", ""},
      {"\t a b \t", " \t", "a b"},
      {" 12\r\n", " \t", "12\r\n"},
      {" 12\r\n", " \t\r\n", "12"},
      {"\xC2\xA0x\xC2\xA0", " \t", "\xC2\xA0x\xC2\xA0"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(trim_ascii(c.in, c.bytes), c.out) << ::testing::PrintToString(c.in);
}

// Only A to Z fold: a byte past ASCII, or one that a locale might fold, stays itself.
TEST(Utf8, AsciiCaseFoldsOnlyAToZ) {
  struct Case {
    std::string a, b;
    bool equal;
  };
  const std::vector<Case> cases = {
      {"", "", true},
      {"Application/JSON", "application/json", true},
      {"100-Continue", "100-continue", true},
      {"abc", "abcd", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are not letters
      {"\xC3\x89", "\xC3\xA9", false},
      {std::string("a\0b", 3), std::string("A\0B", 3), true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ascii_iequals(c.a, c.b), c.equal) << ::testing::PrintToString(c.a) << " " << c.b;
  EXPECT_EQ(ascii_lower("MiXed \xC3\x89"), "mixed \xC3\x89");
}

TEST(Utf8, CutsKeepWholeCharacters) {
  const std::string s = "a\xC3\xA9\xF0\x9F\x98\x80z";  // a, e-acute, an emoji, z
  EXPECT_EQ(first_chars(s, 0), "");
  EXPECT_EQ(first_chars(s, 2), "a\xC3\xA9");
  EXPECT_EQ(first_chars(s, 3), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(first_chars(s, 10), s);
  EXPECT_EQ(cut_to_bytes(s, 2), "a");
  EXPECT_EQ(cut_to_bytes(s, 3), "a\xC3\xA9");
  EXPECT_EQ(cut_to_bytes(s, 6), "a\xC3\xA9");
  EXPECT_EQ(cut_to_bytes(s, 7), "a\xC3\xA9\xF0\x9F\x98\x80");
  EXPECT_EQ(cut_to_bytes(s, 100), s);
  EXPECT_EQ(char_count(""), 0u);
  EXPECT_EQ(char_count(s), 4u);
  // An invalid sequence is one character, as the decoder reads it.
  EXPECT_EQ(char_count("a\xE2\x80"
                       "b\xFF"),
            4u);
}

TEST(Utf8, RepairAgreesWithTheJsonWriter) {
  const std::vector<std::string> samples = {"ok",
                                            "\xC0\xA0",
                                            "a\xE2\x80"
                                            "b",
                                            "\xED\xA0\x80",
                                            "\xF0\x9F\x98",
                                            "\xFF\xFE",
                                            "\xC3\xA9"};
  for (const auto& s : samples) {
    EXPECT_EQ(repair(s), json::repair_utf8(s)) << ::testing::PrintToString(s);
    EXPECT_EQ(is_valid(s), json::is_valid_utf8(s)) << ::testing::PrintToString(s);
  }
  EXPECT_EQ(repair("a\xE2\x80"
                   "b"),
            "a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace kestrelon::utf8
