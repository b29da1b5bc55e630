/*
 * Pins the exact behaviour of the JSON readers, the writer and the record mapping: parsed kinds,
 * output byte for byte, and error texts with line and column. The parse tests also hold
 * json::parse against a second reader, json::parse_by_tokens, which must agree with it on values
 * and on errors. The record tests describe two structs and an enum through Record and Enum
 * specializations, then send them through from_text and from_value to read, and to_text and
 * to_value to write. Expected columns are literals, so editing an input text usually means
 * recounting its expected position.
 */
#include "core/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json_input.hpp"
#include "core/json_record.hpp"

namespace kestrelon {
namespace {

using json::Value;

// A small record family that uses every kind of field the system's records use.
enum class Colour : std::uint8_t { red, green, dark_blue };

// The member initialisers serve as the defaults: a field left out of the input keeps its value
// from here, so reading "[true]" as an Inner sets enabled and leaves port at 4455.
struct Inner {
  bool enabled = false;
  std::uint16_t port = 4455;
  std::vector<std::string> inputs;
  float gain = 12.0f;
};

struct Outer {
  std::string id;
  Colour colour = Colour::red;
  std::uint8_t volume = 80;
  std::optional<float> temperature;
  std::optional<std::string> note;
  Inner inner;
  std::map<std::string, Inner> by_name;
  std::vector<Colour> colours;
  std::uint64_t hold_ms = 600;
};

}  // namespace

// The unnamed namespace is closed before this point because an explicit specialization must be
// declared in a namespace that encloses the template.
template <>
struct json::Enum<Colour> {
  static constexpr std::string_view name = "Colour";
  // The spellings stand in enumerator order, so dark_blue, with value 2, is names[2], "dark-blue".
  // The unknown-variant message lists them in this same order.
  static constexpr std::array<std::string_view, 3> names{"red", "green", "dark-blue"};
};

template <>
struct json::Record<Inner> {
  static constexpr std::string_view name = "Inner";
  static constexpr bool positional = true;
  // The order here is part of the format: to_text writes fields in this order, and an array is
  // read against it by position, so [true,9] sets enabled and then port. Moving an entry changes
  // both.
  static constexpr auto fields =
      std::tuple{json::defaulted("enabled", &Inner::enabled), json::defaulted("port", &Inner::port),
                 json::defaulted("inputs", &Inner::inputs), json::defaulted("gain", &Inner::gain)};
};

template <>
struct json::Record<Outer> {
  static constexpr std::string_view name = "Outer";
  static constexpr bool positional = true;
  // The kind of each entry decides what absence means. Without id or colour the read fails, a
  // defaulted field keeps its initialiser, and an empty note is left out of the text altogether.
  // The number of entries also shows in an error text, "struct Outer with 9 elements".
  static constexpr auto fields = std::tuple{json::required("id", &Outer::id),
                                            json::required("colour", &Outer::colour),
                                            json::defaulted("volume", &Outer::volume),
                                            json::optional("temperature", &Outer::temperature),
                                            json::optional_skip("note", &Outer::note),
                                            json::defaulted("inner", &Outer::inner),
                                            json::defaulted("by_name", &Outer::by_name),
                                            json::defaulted("colours", &Outer::colours),
                                            json::defaulted("hold_ms", &Outer::hold_ms)};
};

namespace {

// Folds both outcomes into one string, so a single comparison checks either that a text is
// accepted ("ok") or that it is refused with exactly the expected message and position.
std::string parse_error(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::string("ok") : v.error().text();
}

// The kind follows the spelling and not the numeric value: 80.0 and 1e2 are Float although they
// are whole numbers. 18446744073709551615 is the largest unsigned 64-bit value, so the next
// integer up no longer fits and becomes Float. Record reading depends on this split, since a u8
// field takes 80 but refuses 80.0.
TEST(JsonParse, KeepsIntegerSignAndFractionApart) {
  auto v = json::parse(R"([0, 80, 80.0, -5, 18446744073709551615, 18446744073709551616, 1e2, -0])");
  ASSERT_TRUE(v) << v.error().text();
  const auto& a = v->as_array();
  EXPECT_EQ(a[0].kind(), json::Kind::UInt);
  EXPECT_EQ(a[1].kind(), json::Kind::UInt);
  EXPECT_EQ(a[2].kind(), json::Kind::Float);
  EXPECT_EQ(a[3].kind(), json::Kind::Int);
  EXPECT_EQ(a[3].as_int(), -5);
  EXPECT_EQ(a[4].as_uint(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(a[5].kind(), json::Kind::Float);
  EXPECT_EQ(a[6].kind(), json::Kind::Float);
  EXPECT_EQ(a[7].kind(), json::Kind::UInt);  // -0 is zero
}

TEST(JsonParse, ObjectsKeepByteOrderAndTheLaterOfTwoKeys) {
  // The second "b" replaces the first, leaving 3. Byte order puts "Z" (0x5A) before "a" (0x61),
  // and é last because its first byte is 0xC3.
  auto v = json::parse(R"({"b":1,"a":2,"b":3,"\u00e9":4,"Z":5})");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::write(*v), R"({"Z":5,"a":2,"b":3,"é":4})");

  // Small and large objects (the two take different sorts), with keys that share their
  // first eight bytes, that are prefixes of each other, that end in NUL, that hold bytes
  // above 0x7F, and that repeat; both readers must give the order a std::map gives.
  const std::vector<std::string> keys = {"player_7656119796026",
                                         "player_765611979602",
                                         "player_7656119796027",
                                         "a",
                                         "",
                                         std::string("a\0", 2),
                                         "ab",
                                         "\xC3\xA9",
                                         "Z",
                                         "player_7656119796026",
                                         "~",
                                         "\x7F",
                                         "a"};
  // One copy gives an object of 13 members, four copies give 52.
  for (int copies : {1, 4}) {
    std::string text = "{";
    std::map<std::string, int> by_key;
    int n = 0;
    for (int c = 0; c < copies; ++c) {
      for (std::size_t i = 0; i < keys.size(); ++i) {
        // Later rounds add the round number to the key and visit the list in another order: round
        // 1 starts with keys[1] and then keys[6], giving "player_7656119796021" and "ab1". As 5
        // and 13 share no factor, each round still uses every entry once, including the repeated
        // ones; a list whose length is a multiple of 5 would lose that.
        std::string key = c == 0 ? keys[i] : keys[(i * 5 + c) % keys.size()] + std::to_string(c);
        if (n) text += ",";
        // One key holds a NUL, which may not stand raw inside a JSON string, so keys have to be
        // escaped here and not merely put between quotes.
        json::append_quoted(text, key);
        text += ":" + std::to_string(n);
        // The running number is both the member's value and the mark of who came last. In the
        // first round "a" is written with 3 and again with 12, and the map keeps 12, which the
        // readers must match.
        by_key[key] = n++;
      }
    }
    text += "}";
    // std::string compares its characters as unsigned bytes, so the map's order is the byte order
    // wanted from the readers, with 0xC3 after 0x7F.
    const std::vector<std::pair<std::string, int>> expected(by_key.begin(), by_key.end());
    for (auto parsed : {json::parse(text), json::parse_by_tokens(text)}) {
      ASSERT_TRUE(parsed) << text;
      std::vector<std::pair<std::string, int>> got;
      for (const auto& m : parsed->as_object())
        got.emplace_back(m.first, static_cast<int>(m.second.as_uint()));
      EXPECT_EQ(got, expected) << text;
    }
  }
}

TEST(JsonParse, ErrorsCarryTheirPosition) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Columns count from 1 and start again on each line. They name the character where reading
  // stopped: in "[1 2]" that is the 2, at column 4. When the input ends too early they name the
  // last character read, which is why the empty text reports column 0.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{}\n x", "trailing characters at line 2 column 2"},
      {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"a\x01\"",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\q\"", "invalid escape at line 1 column 3"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\f1", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_error(c.text), c.error) << c.text;
  // Space, tab, carriage return and newline are the whitespace JSON allows; the form feed in the
  // table above is refused.
  EXPECT_EQ(parse_error(" \t\r\n{ } "), "ok");
  // A high and a low surrogate escape together form one code point, while the high one alone is an
  // error in the table above.
  EXPECT_EQ(parse_error("\"\\ud83d\\ude00\""), "ok");
}

// {"a":{"a":...1...}} with the given depth.
std::string nested_objects(int depth) {
  std::string text;
  for (int i = 0; i < depth; ++i)
    text += "{\"a\":";
  text += "1";
  return text + std::string(static_cast<std::size_t>(depth), '}');
}

TEST(JsonParse, TheDirectPathAgreesWithTheTokenReader) {
  // Many entries sit on an edge. 9007199254740993 is 2^53 + 1, exact as an integer but not
  // representable as a double, so its ".0" form has to round. Several strings place a quote, a
  // control character, a multi-byte character or a cut one after 8 or 16 plain bytes. The 128 and
  // 129 deep texts require both readers to accept or refuse the same depth.
  const std::vector<std::string> texts = {"0",
                                          "-0",
                                          "-0.0",
                                          "0.1",
                                          "1e22",
                                          "1e23",
                                          "9007199254740993",
                                          "9007199254740993.0",
                                          "18446744073709551615",
                                          "18446744073709551616",
                                          "-9223372036854775808",
                                          "-9223372036854775809",
                                          "123456789.123456789",
                                          "4.9e-324",
                                          "1e-400",
                                          "1e400",
                                          "2.5E+3",
                                          "1.7976931348623157e308",
                                          "01",
                                          "1.",
                                          ".5",
                                          "-",
                                          "1e",
                                          "[1,2,]",
                                          "[,]",
                                          "[]",
                                          "{}",
                                          " [ 1 , [ 2 , [ ] ] , { \"a\" : [ 3 ] } ] ",
                                          R"({"b":1,"a":2,"b":3})",
                                          R"({"a" 1})",
                                          R"({"a":1,})",
                                          R"("\u00e9\ud83d\ude00\n\"\/")",
                                          R"("\ud800")",
                                          R"("\udc00x")",
                                          "\"\xC0\xA0\"",
                                          "\"tab\there\"",
                                          "\"\xE2\x80\x94\"",
                                          "nul",
                                          "-12345678901234567890.5",
                                          "123456789012345678901234567890",
                                          "0.00000000000000000000000000001",
                                          R"({"\u0061b":{"c\nd":{"\t":"x\u00e9"}},"k":"\"q"})",
                                          R"({"a":1,"b":[{"a":2,"a":3}],"a":4})",
                                          R"(["0123456789abcdef\"", "0123456\u0001"])",
                                          "[\"01234567\xC3\xA9\"]",
                                          "[\"0123456789abcdef\x01\"]",
                                          "[\"0123456789abcdef\xC3\"]",
                                          "[\"0123456789abcdef",
                                          "true false",
                                          std::string(129, '[') + std::string(129, ']'),
                                          std::string(128, '[') + std::string(128, ']'),
                                          nested_objects(128),
                                          nested_objects(129)};
  for (const std::string& t : texts) {
    auto direct = json::parse(t);
    auto reference = json::parse_by_tokens(t);
    // Stopping here on a mismatch matters, because the branches below read the value or the error
    // of both results after testing only one of them.
    ASSERT_EQ(direct.has_value(), reference.has_value()) << t;
    if (direct) {
      EXPECT_EQ(*direct, *reference) << t;
      // Floats must match to the bit, not only by ==.
      EXPECT_EQ(json::write(*direct), json::write(*reference)) << t;
    } else {
      EXPECT_EQ(direct.error(), reference.error()) << t;
    }
  }
}

TEST(JsonParse, RefusesNestingBeyondTheLimit) {
  // The brackets are never closed, so the depth error has to come before the reader reaches the
  // end of the text. The comparison takes 24 characters, the length of the message without its
  // position.
  std::string deep(200, '[');
  EXPECT_EQ(parse_error(deep).substr(0, 24), "recursion limit exceeded");
  std::string ok(100, '[');
  ok += std::string(100, ']');
  EXPECT_EQ(parse_error(ok), "ok");
}

TEST(JsonWrite, FloatForms) {
  struct Case {
    float f;
    const char* text;
  };
  // The digits are the shortest that read back as the same 32-bit value, hence "0.9" and not a
  // longer expansion. Whole numbers keep ".0", so reading the text again gives a Float and not an
  // integer.
  const Case cases[] = {{1.0f, "1.0"},       {0.9f, "0.9"},
                        {1e-7f, "1e-7"},     {1e13f, "1e13"},
                        {12.0f, "12.0"},     {-2.5f, "-2.5"},
                        {0.0f, "0.0"},       {1e12f, "1000000000000.0"},
                        {0.0001f, "0.0001"}, {3.4028235e38f, "3.4028235e38"}};
  for (const auto& c : cases)
    EXPECT_EQ(json::format_f32(c.f), c.text);
  // The edges of the plain form: an exponent below 1e-6 and from 1e13 up for 32-bit
  // values, below 1e-5 and from 1e16 up for 64-bit ones.
  const Case edges[] = {{1e-6f, "0.000001"},
                        {-1e-6f, "-0.000001"},
                        {1.5e-6f, "0.0000015"},
                        {9.99999e-7f, "9.99999e-7"},
                        {1e-5f, "0.00001"},
                        {9.999999e-6f, "0.000009999999"},
                        {9.999999e12f, "9999999000000.0"},
                        {-1e13f, "-1e13"}};
  for (const auto& c : edges)
    EXPECT_EQ(json::format_f32(c.f), c.text) << c.text;
  EXPECT_EQ(json::format_f64(1e-5), "0.00001");
  EXPECT_EQ(json::format_f64(1e-6), "1e-6");
  EXPECT_EQ(json::format_f64(9.9e-6), "9.9e-6");
  // A Value holds a float widened to 64 bits, and the shortest digits for that double are longer:
  // 0.9f gives "0.9" through format_f32 but this text through a Value.
  EXPECT_EQ(json::write(Value(0.9f)), "0.8999999761581421");
  EXPECT_EQ(json::write(Value(0.8f)), "0.800000011920929");
  // JSON has no spelling for infinity or NaN, so both are written as null and do not survive a
  // round trip as numbers.
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::write(Value(std::nan(""))), "null");
  EXPECT_EQ(json::format_f64(1e16), "1e16");
  EXPECT_EQ(json::format_f64(1e15), "1000000000000000.0");
}

TEST(JsonWrite, EscapesOnlyWhatMustBeEscapedAndRepairsUtf8) {
  // The slash and valid UTF-8 pass through unchanged. The stray 0xFF and the cut 0xC3 at the end
  // each become U+FFFD, whose bytes are EF BF BD.
  std::string s = "q\" b\\ \b\f\n\r\t \x01\x1f / \xC3\xA9 \xE2\x86\x92 \xff \xC3";
  EXPECT_EQ(json::write(Value(s)),
            "\"q\\\" b\\\\ \\b\\f\\n\\r\\t \\u0001\\u001f / é → \xEF\xBF\xBD \xEF\xBF\xBD\"");
  // The two bytes of an unfinished three-byte sequence become one replacement character together,
  // and the z after them is kept.
  EXPECT_EQ(json::repair_utf8("a\xE2\x86z"), "a\xEF\xBF\xBDz");
  // The length is given because a string built from the bare literal would end at the NUL and be
  // empty.
  EXPECT_EQ(json::write(Value(std::string("\0", 1))), "\"\\u0000\"");
}

TEST(JsonWrite, PrettyLayout) {
  auto v = json::parse(R"({"b":[1,{"c":[]}],"a":{},"d":"x"})");
  ASSERT_TRUE(v);
  // Each level indents by two spaces, while an empty object or list stays closed on its own line.
  EXPECT_EQ(json::write(*v, true),
            "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"c\": []\n    }\n  ],\n"
            "  \"d\": \"x\"\n}");
}

TEST(JsonRecord, ReadsDefaultsOptionalsAndMaps) {
  // Several rules meet in this input. The unknown "extra" is skipped with everything inside it,
  // null leaves note empty, and the integer 1 is accepted for a float. {"red":null} is a second
  // spelling of a variant. A repeated map key keeps the later entry, port 2, although a repeated
  // record field is an error.
  auto r = json::from_text<Outer>(
      R"({"id":"a","colour":"dark-blue","temperature":1,"note":null,"extra":[{"x":1}],
          "by_name":{"k":{"port":1},"k":{"port":2}},"colours":["green",{"red":null}],
          "hold_ms":18446744073709551615})");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->id, "a");
  EXPECT_EQ(r->colour, Colour::dark_blue);
  EXPECT_EQ(r->volume, 80);
  EXPECT_EQ(r->temperature, 1.0f);
  EXPECT_FALSE(r->note);
  EXPECT_EQ(r->inner.port, 4455);
  ASSERT_EQ(r->by_name.size(), 1u);
  EXPECT_EQ(r->by_name.at("k").port, 2);
  EXPECT_EQ(r->colours, (std::vector<Colour>{Colour::green, Colour::red}));
  EXPECT_EQ(r->hold_ms, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(json::to_text(*r),
            R"({"id":"a","colour":"dark-blue","volume":80,"temperature":1.0,)"
            R"("inner":{"enabled":false,"port":4455,"inputs":[],"gain":12.0},)"
            R"("by_name":{"k":{"enabled":false,"port":2,"inputs":[],"gain":12.0}},)"
            R"("colours":["green","red"],"hold_ms":18446744073709551615})");
}

TEST(JsonRecord, ErrorTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // A missing field is reported at the closing brace, and a duplicate at the end of its second
  // key: column 14 in the third case. A refused number is reported at its last digit. A negative
  // or too large integer is an invalid value for u8, whereas 80.0 is an invalid type.
  const Case cases[] = {
      {R"({})", "missing field `id` at line 1 column 2"},
      {R"({"id":"a"})", "missing field `colour` at line 1 column 10"},
      {R"({"id":"a","id":"b"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string at line 1 column 7"},
      {R"({"id":null})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","colour":"Red"})",
       "unknown variant `Red`, expected one of `red`, `green`, `dark-blue` at line 1 column 24"},
      {R"({"id":"a","colour":"red","volume":256})",
       "invalid value: integer `256`, expected u8 at line 1 column 37"},
      {R"({"id":"a","colour":"red","volume":-1})",
       "invalid value: integer `-1`, expected u8 at line 1 column 36"},
      {R"({"id":"a","colour":"red","volume":80.0})",
       "invalid type: floating point `80.0`, expected u8 at line 1 column 38"},
      {R"({"id":"a","colour":"red","inner":null})",
       "invalid type: null, expected struct Inner at line 1 column 37"},
      {R"({"id":"a","colour":"red","inner":{"port":1,"port":2}})",
       "duplicate field `port` at line 1 column 49"},
      {R"("x")", "invalid type: string \"x\", expected struct Outer at line 1 column 3"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 9 elements at line 1 column 5"},
      {R"({"id":"a","colour":"red"} x)", "trailing characters at line 1 column 27"},
      {R"({"id":"a","colour":"red","colours":{}})",
       "invalid type: map, expected a sequence at line 1 column 36"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Outer>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.error) << c.text;
  }
}

TEST(JsonRecord, PositionalForm) {
  // The four elements fill id, colour, volume and temperature in declared order; the fields after
  // them keep their defaults. An array may therefore be shorter than the record once the required
  // fields are present, but not longer.
  auto r = json::from_text<Outer>(R"(["a","green",7,null])");
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->volume, 7);
  EXPECT_FALSE(r->temperature);
  auto inner = json::from_text<Inner>("[true]");
  ASSERT_TRUE(inner);
  EXPECT_TRUE(inner->enabled);
  EXPECT_EQ(inner->port, 4455);
  auto too_long = json::from_text<Inner>("[true,1,[],1,2]");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().message, "invalid length 5, expected struct Inner with 4 elements");
}

TEST(JsonRecord, PathForm) {
  struct Case {
    const char* text;
    const char* message;
  };
  // With true as second argument the message starts with the path: names and map keys joined by
  // dots, list positions in brackets counted from 0. Duplicate and missing fields are placed at
  // the record that holds them, so a repeated gain reads "inner:" and the outermost record has no
  // prefix.
  const Case cases[] = {
      {R"({"id":"a","colour":"red","inner":{"port":70000}})",
       "inner.port: invalid value: integer `70000`, expected u16"},
      {R"({"id":"a","colour":"red","colours":["red","red","x"]})",
       "colours[2]: unknown variant `x`, expected one of `red`, `green`, `dark-blue`"},
      {R"({"id":"a","colour":"red","by_name":{"n":{"inputs":[1]}}})",
       "by_name.n.inputs[0]: invalid type: integer `1`, expected a string"},
      {R"({"id":"a","colour":"red","inner":{"gain":1,"gain":2}})", "inner: duplicate field `gain`"},
      {R"({"colour":"red"})", "missing field `id`"},
      {R"({"id":"a","id":"a"})", "duplicate field `id`"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Outer>(c.text, true);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_TRUE(r.error().has_position);
  }
}

TEST(JsonRecord, OneReaderOverParsedValues) {
  const char* text =
      R"({"id":"a","colour":"green","inner":[true,9],"by_name":{"x":{}},"note":"n","volume":3})";
  auto from_text = json::from_text<Outer>(text);
  auto parsed = json::parse(text);
  ASSERT_TRUE(from_text && parsed);
  auto from_value = json::from_value<Outer>(*parsed);
  ASSERT_TRUE(from_value) << from_value.error().text();
  // Outer has no equality operator, so the two results are compared through their text.
  EXPECT_EQ(json::to_text(*from_text), json::to_text(*from_value));

  auto bad = json::parse(R"({"id":"a","colour":"red","volume":1.5})");
  auto err = json::from_value<Outer>(*bad);
  ASSERT_FALSE(err);
  // No line or column follows the message here, since the record was read from a Value and not
  // from text.
  EXPECT_EQ(err.error().text(), "invalid type: floating point `1.5`, expected u8");
}

TEST(JsonRecord, GenericValuesWidenFloatsAndSortKeys) {
  Outer o;
  o.id = "z";
  o.temperature = 0.9f;
  o.note = "n";
  // Converting to a Value gives up two things that to_text keeps: the declared field order, so
  // gain now comes before port, and the 32-bit form of floats.
  Value v = json::to_value(o);
  EXPECT_EQ(json::write(*v.find("inner")),
            R"({"enabled":false,"gain":12.0,"inputs":[],"port":4455})");
  EXPECT_EQ(json::write(*v.find("temperature")), "0.8999999761581421");
  EXPECT_EQ(json::to_text(o).find("\"note\":\"n\"") != std::string::npos, true);
  o.note.reset();
  EXPECT_EQ(json::to_text(o).find("note"), std::string::npos);
  // A NaN temperature still counts as present, so the field is written with null, unlike the empty
  // note, whose key disappears.
  o.temperature = std::numeric_limits<float>::quiet_NaN();
  EXPECT_NE(json::to_text(o).find("\"temperature\":null"), std::string::npos);
}

}  // namespace
}  // namespace kestrelon
