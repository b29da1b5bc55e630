/*
 * Reads, holds and writes JSON. Two pull readers offer the same steps, TextIn over text and
 * ValueIn over a finished Value: next() gives a token, and after an array or object token the
 * caller alternates next_element() or next_key() with next() or skip() until the container reports
 * its end. Parser turns TextIn's tokens into a Value, Writer turns a Value or single calls into
 * text, and ValueBuilder assembles a tree piece by piece. Objects keep their members sorted by
 * key, which lookup, reading order and output order all rest on. Failures travel as Error results,
 * with line and column where text is read.
 */
#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_input.hpp"
#include "core/json_internal.hpp"
#include "core/utf8.hpp"

namespace kestrelon::json {

using internal::hex_value;
using internal::in_key_order;
using internal::keys_ascending;

// ---------------------------------------------------------------- errors and values

std::string Error::text() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

// Binary search, which is right only while members_ stays sorted by key. The pointer leads into
// members_, so adding or erasing a member can leave it dangling.
const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  // Dropping const is sound here because this overload is called on a non-const object.
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

// Inserts at the place the search finds, which keeps the order find() needs. A key that is already
// there keeps its slot and gets the new value. The returned reference holds until members are next
// added or erased.
Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->second;
}

// Returns false when the key is absent. Removal closes the gap and keeps the order of the rest.
bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

// Builds an object from a whole list of members at once, sparing a search and a shift for each
// one. A list that is already in order is taken over as it is; otherwise the members are moved
// across in the order in_key_order visits them.
Object Object::from_members(std::vector<Member> members) {
  Object o;
  if (keys_ascending(members.data(), members.size())) {
    o.members_ = std::move(members);
  } else {
    o.members_.reserve(members.size());
    in_key_order(
        members.size(), [&](std::size_t i) { return std::string_view(members[i].first); },
        [&](std::size_t i) { o.members_.push_back(std::move(members[i])); });
  }
  return o;
}

// Other kinds give 0, so a caller that must tell a real zero from a non-number has to check the
// kind first. Integers beyond 2^53 may be rounded.
double Value::as_number() const {
  switch (kind()) {
    case Kind::UInt:
      return static_cast<double>(as_uint());
    case Kind::Int:
      return static_cast<double>(as_int());
    case Kind::Float:
      return as_float();
    default:
      return 0;
  }
}

// A value that is not an object gives null just like a missing key, so lookups need no kind check
// first.
const Value* Value::find(std::string_view key) const {
  return is_object() ? as_object().find(key) : nullptr;
}

// ---------------------------------------------------------------- numbers

namespace {

// Lays out the shortest digits the way the readers of the system expect: plain decimal
// with ".0" for integers up to max_int_digits digits, "0.000ddd" with at most max_zeros
// zeros after the point (so down to 1e-6 for 32-bit values and 1e-5 for 64-bit ones), and
// scientific "de-7" / "d.ddde30" beyond.
template <class F>
std::string format_shortest(F value, int max_int_digits, int max_zeros) {
  // JSON has no literal for infinities and NaN, so they are written as null and do not read back
  // as numbers.
  if (!std::isfinite(value)) return "null";
  char buf[64];
  // Without a precision, to_chars gives the fewest digits that read back to the same value of type
  // F. A float 0.1 therefore yields "1e-01" and not the longer digits of its double.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, res.ptr - buf);
  std::string out;
  std::size_t pos = 0;
  if (sci[0] == '-') {
    out.push_back('-');
    pos = 1;
  }
  auto e = sci.find('e');
  std::string digits;
  for (std::size_t i = pos; i < e; ++i) {
    if (sci[i] != '.') digits.push_back(sci[i]);
  }
  int exp10 = 0;
  // from_chars does not accept a leading plus, so the one in "1e+30" is stepped over; a minus is
  // left for it to read.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  // One digit always remains, so zero ends up as "0" for the test below.
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  // The sign is already in the output, so negative zero becomes "-0.0".
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are "12345" and exp10 is 3, so k is 3 - 4 = -1 and kk is 5 - 1 = 4: the
  // point goes after the fourth digit.
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= max_int_digits) {
    // Whole numbers: 300 has the digit "3", k = 2 and kk = 3, and becomes "300.0". The ".0" makes
    // the text read back as floating point and not as an integer.
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    // The point falls inside the digits, so they are split at kk.
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk >= -max_zeros && kk <= 0) {
    // Small fractions: 1e-5 has k = -5 and kk = -4, so as a double it gets four zeros and becomes
    // "0.00001". For 1e-6 kk is -5, past the limit of four, and it falls to the scientific form.
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
    // One digit stands before the point, so the exponent is kk - 1: 1.5e30 has kk = 31 and becomes
    // "1.5e30", without a plus sign.
    out.push_back(digits[0]);
    if (length > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out += std::to_string(kk - 1);
  }
  return out;
}

}  // namespace

std::string format_f32(float f) {
  // The value must stay a float up to here, since widening it to double would bring out more
  // digits.
  return format_shortest(f, 13, 5);
}
std::string format_f64(double d) {
  // With 16 integer digits allowed, 1e15 is written as "1000000000000000.0" and 1e16 as "1e16".
  return format_shortest(d, 16, 4);
}

// ---------------------------------------------------------------- UTF-8 and strings

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are invalid;
// *bad is then the length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
  // The length goes to *bad in both cases; the return value alone tells whether the sequence is
  // valid.
  const utf8::Char c = utf8::decode_at(s, i);
  *bad = c.len;
  return c.valid ? c.len : 0;
}

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return utf8::is_valid(s);
}

std::string repair_utf8(std::string_view s) {
  return utf8::repair(s);
}

// Quotes and escapes s. Bytes that need no change are not copied one at a time: run marks where
// the pending stretch begins, and it is appended in one piece when a byte needs replacing or the
// text ends. Invalid UTF-8 is replaced, so the quoted text is valid whatever bytes come in.
void append_quoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t run = 0;  // start of the pending run of bytes copied as they are
  std::size_t bad;
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\' && c < 0x80) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      std::size_t n = utf8_sequence(s, i, &bad);
      if (n != 0) {
        i += n;
        continue;
      }
      // The pending bytes go out first, then U+FFFD in their wake for the invalid stretch. Moving
      // run past that stretch keeps the bad bytes out of the next copy.
      out.append(s.substr(run, i - run));
      out += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    out.append(s.substr(run, i - run));
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    }
    ++i;
    // The escaped byte has been written already, so the next run starts behind it.
    run = i;
  }
  // Flushes what followed the last replacement; run may equal the size, which gives an empty
  // piece.
  out.append(s.substr(run));
  out.push_back('"');
}

// ---------------------------------------------------------------- descriptions

namespace {
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  // Quoting escapes line breaks and control characters, so a description stays on one line
  // whatever the string holds.
  append_quoted(out, s);
  return out;
}
}  // namespace

// Names what was found, for messages such as "invalid type: integer `7`, expected a string".
// Scalars show their value, while containers are named by kind alone, since their contents have
// not been read at this point.
std::string describe(const Token& t) {
  switch (t.tok) {
    case Tok::Null:
      return "null";
    case Tok::Bool:
      return t.b ? "boolean `true`" : "boolean `false`";
    case Tok::UInt:
      return "integer `" + std::to_string(t.u) + "`";
    case Tok::Int:
      return "integer `" + std::to_string(t.i) + "`";
    case Tok::Float:
      // The number is formatted anew and not quoted from the input, so 3e2 appears as `300.0`.
      return "floating point `" + format_f64(t.d) + "`";
    case Tok::String:
      return describe_string(t.s);
    case Tok::Array:
      return "sequence";
    case Tok::Object:
      return "map";
  }
  return "value";
}

// Goes through a token so that a Value and a piece of text are described in the same words. The
// token merely views the string inside v, which outlives the call.
std::string describe(const Value& v) {
  Token t;
  switch (v.kind()) {
    case Kind::Null:
      t.tok = Tok::Null;
      break;
    case Kind::Bool:
      t.tok = Tok::Bool, t.b = v.as_bool();
      break;
    case Kind::UInt:
      t.tok = Tok::UInt, t.u = v.as_uint();
      break;
    case Kind::Int:
      t.tok = Tok::Int, t.i = v.as_int();
      break;
    case Kind::Float:
      t.tok = Tok::Float, t.d = v.as_float();
      break;
    case Kind::String:
      t.tok = Tok::String, t.s = v.as_string();
      break;
    case Kind::Array:
      t.tok = Tok::Array;
      break;
    case Kind::Object:
      t.tok = Tok::Object;
      break;
  }
  return describe(t);
}

// ---------------------------------------------------------------- readers

std::string InBase::with_path(std::string message) const {
  // Puts the path in front when tracking is on and there is one. Keys are joined by dots and
  // indices stand in brackets without a dot, as in "bindings[2].keys: ".
  if (!track_ || path_.empty()) return message;
  std::string p;
  for (const auto& seg : path_) {
    if (seg.is_index) {
      p += "[" + std::to_string(seg.index) + "]";
    } else {
      if (!p.empty()) p.push_back('.');
      p += seg.key;
    }
  }
  return p + ": " + message;
}

Error TextIn::at(std::size_t consumed, std::string message) const {
  Error e{with_path(std::move(message)), true, 1, 0};
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < consumed; ++i) {
    if (begin_[i] == '\n') {
      ++e.line;
      line_start = i + 1;
    }
  }
  e.column = consumed - line_start;
  return e;
}

void TextIn::skip_ws() {
  // These four are the whitespace JSON allows; anything else is left for the caller to refuse.
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
    ++p_;
}

// Takes the rest of a word whose first letter next() has consumed. Input that stops early is told
// apart from a wrong letter. What follows the word is not looked at: in "nullx" the x is refused
// by the step that comes next.
Result<void> TextIn::expect_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
    if (*p_ != c) return std::unexpected(here("expected ident"));
    ++p_;
  }
  return {};
}

// p_ stands after the opening quote.
Result<std::string_view> TextIn::read_string() {
  // A string without escapes is returned as a view of the input. One with escapes is returned as a
  // view of scratch_, which the next such string overwrites, so a caller that reads on must copy
  // it first.
  const char* start = p_;
  // Fast path: no escapes, plain ASCII or valid UTF-8.
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      std::string_view s(start, p_ - start);
      ++p_;
      return s;
    }
    if (c == '\\') break;
    if (c < 0x20) {
      return std::unexpected(
          here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t bad;
      std::size_t n = utf8_sequence(std::string_view(p_, end_ - p_), 0, &bad);
      // Unlike append_quoted, which repairs bad bytes on output, reading refuses them.
      if (n == 0) return std::unexpected(here("invalid unicode code point"));
      p_ += n;
    } else {
      ++p_;
    }
  }
  // The loop also ends at a backslash, so reaching the end of input means that the closing quote
  // never came.
  if (p_ == end_) return std::unexpected(eof("EOF while parsing a string"));
  // The part already checked is copied, which also discards the previous string, and the second
  // loop goes on from the backslash.
  scratch_.assign(start, p_ - start);
  while (p_ < end_) {
    const auto c = static_cast<unsigned char>(*p_);
    if (c == '"') {
      ++p_;
      return std::string_view(scratch_);
    }
    if (c < 0x20) {
      return std::unexpected(
          here("control character (\\u0000-\\u001F) found while parsing a string"));
    }
    if (c >= 0x80) {
      std::size_t bad;
      std::size_t n = utf8_sequence(std::string_view(p_, end_ - p_), 0, &bad);
      if (n == 0) return std::unexpected(here("invalid unicode code point"));
      scratch_.append(p_, n);
      p_ += n;
      continue;
    }
    if (c != '\\') {
      scratch_.push_back(static_cast<char>(c));
      ++p_;
      continue;
    }
    ++p_;
    if (p_ == end_) return std::unexpected(eof("EOF while parsing a string"));
    // The letter is consumed before it is judged, so the position of an unknown escape includes
    // it.
    const char e = *p_++;
    switch (e) {
      case '"':
        scratch_.push_back('"');
        break;
      case '\\':
        scratch_.push_back('\\');
        break;
      case '/':
        scratch_.push_back('/');
        break;
      case 'b':
        scratch_.push_back('\b');
        break;
      case 'f':
        scratch_.push_back('\f');
        break;
      case 'n':
        scratch_.push_back('\n');
        break;
      case 'r':
        scratch_.push_back('\r');
        break;
      case 't':
        scratch_.push_back('\t');
        break;
      case 'u': {
        // Reads exactly four hex digits; it serves both halves of a surrogate pair.
        auto hex4 = [&]() -> Result<std::uint32_t> {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (p_ == end_) return std::unexpected(eof("EOF while parsing a string"));
            int h = hex_value(*p_);
            if (h < 0) return std::unexpected(here("invalid escape"));
            v = v * 16 + static_cast<std::uint32_t>(h);
            ++p_;
          }
          return v;
        };
        auto cp = hex4();
        if (!cp) return std::unexpected(cp.error());
        std::uint32_t code = *cp;
        // A trailing half can appear only behind a leading one, where the code below consumes it.
        // Met here, it has no partner.
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(at(p_ - begin_, "lone trailing surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
          // The length is tested first, so that the two bytes may be looked at.
          if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
            return std::unexpected(at(p_ - begin_, "lone leading surrogate in hex escape"));
          }
          p_ += 2;
          auto lo = hex4();
          if (!lo) return std::unexpected(lo.error());
          if (*lo < 0xDC00 || *lo > 0xDFFF) {
            return std::unexpected(at(p_ - begin_, "lone leading surrogate in hex escape"));
          }
          code = 0x10000 + ((code - 0xD800) << 10) + (*lo - 0xDC00);
        }
        // Code is no surrogate at this point, so it has a proper UTF-8 form.
        utf8::append(scratch_, code);
        break;
      }
      default:
        return std::unexpected(at(p_ - begin_, "invalid escape"));
    }
  }
  return std::unexpected(eof("EOF while parsing a string"));
}

// Expects p_ on a minus or a digit, which next() has checked. The text is walked by the JSON
// grammar first and converted afterwards, so forms that from_chars alone would take, such as "1.",
// are refused.
Result<Token> TextIn::read_number() {
  const char* start = p_;
  Token t;
  bool negative = false;
  if (*p_ == '-') {
    negative = true;
    ++p_;
  }
  auto digit = [&] { return p_ < end_ && *p_ >= '0' && *p_ <= '9'; };
  if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
  if (!digit()) return std::unexpected(here("invalid number"));
  bool overflow = false;
  std::uint64_t mant = 0;
  if (*p_ == '0') {
    ++p_;
    // A leading zero must stand alone: 0, 0.5 and 0e1 pass, 01 does not.
    if (digit()) return std::unexpected(here("invalid number"));
  } else {
    while (digit()) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      // Tests before multiplying whether mant * 10 + d still fits. With mant at
      // 1844674407370955161 a 5 fits and gives 2^64 - 1, while a 6 does not. After an overflow the
      // digits are still consumed, and the number becomes floating point.
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mant = mant * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
    // A point or an exponent makes the number floating point even when its value is whole, so 3e2
    // is not an integer to a reader that asks for one.
    is_float = true;
    ++p_;
    if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
    if (!digit()) return std::unexpected(here("invalid number"));
    while (digit())
      ++p_;
  }
  if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
    is_float = true;
    ++p_;
    if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
    if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
    if (!digit()) return std::unexpected(here("invalid number"));
    while (digit())
      ++p_;
  }
  if (!is_float && !overflow) {
    if (!negative) {
      t.tok = Tok::UInt;
      t.u = mant;
      return t;
    }
    // The magnitude 2^63 is allowed for negative numbers only. It does not fit a positive int64_t,
    // so INT64_MIN is named directly instead of being negated. Larger magnitudes go on to the
    // floating-point path. "-0" becomes the integer 0 and loses its sign, while "-0.0" keeps it.
    if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
      t.tok = Tok::Int;
      t.i = mant == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                              : -static_cast<std::int64_t>(mant);
      return t;
    }
  }
  t.tok = Tok::Float;
  auto res = std::from_chars(start, p_, t.d);
  if (res.ec == std::errc::result_out_of_range) {
    // Tiny magnitudes round to zero; huge ones are refused.
    const char* e = start;
    // from_chars reports too small and too large alike and leaves t.d untouched, so the sign of
    // the exponent decides: 1e-400 becomes 0 and 1e400 is refused.
    while (e < p_ && *e != 'e' && *e != 'E')
      ++e;
    if (e < p_ && e + 1 < p_ && e[1] == '-') {
      t.d = negative ? -0.0 : 0.0;
    } else {
      return std::unexpected(at(p_ - begin_, "number out of range"));
    }
  } else if (res.ec != std::errc() || !std::isfinite(t.d)) {
    return std::unexpected(at(p_ - begin_, "number out of range"));
  }
  return t;
}

// Reads a scalar completely, but of an array or object just the opening bracket; its contents are
// then fetched with next_element() or next_key(). A string token views the input or scratch_, so
// it must be used before another string is read.
Result<Token> TextIn::next() {
  skip_ws();
  if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
  const std::size_t start = p_ - begin_;
  Token t;
  switch (*p_) {
    case 'n':
      ++p_;
      if (auto r = expect_literal("ull"); !r) return std::unexpected(r.error());
      t.tok = Tok::Null;
      break;
    case 't':
      ++p_;
      if (auto r = expect_literal("rue"); !r) return std::unexpected(r.error());
      t.tok = Tok::Bool;
      t.b = true;
      break;
    case 'f':
      ++p_;
      if (auto r = expect_literal("alse"); !r) return std::unexpected(r.error());
      t.tok = Tok::Bool;
      break;
    case '"': {
      ++p_;
      auto s = read_string();
      if (!s) return std::unexpected(s.error());
      t.tok = Tok::String;
      t.s = *s;
      break;
    }
    case '[':
    case '{':
      // The limit also bounds the recursion of skip() and of Parser::value, which go one call
      // deeper for each open container.
      if (depth_ >= kMaxDepth) return std::unexpected(here("recursion limit exceeded"));
      t.tok = *p_ == '[' ? Tok::Array : Tok::Object;
      ++p_;
      ++depth_;
      // One flag for each open container tells whether an item has been begun, and with it whether
      // a comma is due.
      started_.push_back(false);
      mark_ = start + 1;
      return t;
    default:
      if (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) {
        auto n = read_number();
        if (!n) return n;
        t = *n;
        break;
      }
      return std::unexpected(here("expected value"));
  }
  // The mark is set right behind the token, before any whitespace that follows it.
  mark_ = p_ - begin_;
  return t;
}

Result<void> TextIn::after_item(char close) {
  // Called before each item but the first: a comma must separate items.
  skip_ws();
  if (p_ == end_) {
    return std::unexpected(
        eof(close == ']' ? "EOF while parsing a list" : "EOF while parsing an object"));
  }
  if (*p_ != ',') {
    return std::unexpected(here(close == ']' ? "expected `,` or `]`" : "expected `,` or `}`"));
  }
  ++p_;
  skip_ws();
  // A closing bracket directly after the comma is refused here, since next_element() and
  // next_key() would otherwise go on to look for an item. Text that ends after the comma is left
  // to them or to next().
  if (p_ < end_ && *p_ == close) return std::unexpected(here("trailing comma"));
  return {};
}

// True means that an element follows, which the caller must consume with next() or skip() before
// asking again. False means that the bracket was consumed and the array is closed.
Result<bool> TextIn::next_element() {
  skip_ws();
  if (p_ == end_) return std::unexpected(eof("EOF while parsing a list"));
  if (*p_ == ']') {
    ++p_;
    --depth_;
    started_.pop_back();
    mark_ = p_ - begin_;
    return false;
  }
  // No comma is expected before the first element. In "[,]" the comma is therefore left standing,
  // and next() refuses it with "expected value".
  if (started_.back()) {
    if (auto r = after_item(']'); !r) return std::unexpected(r.error());
  }
  started_.back() = true;
  return true;
}

// Returns the key with its colon already consumed, so next() or skip() can read the value at once;
// an empty optional means the object was closed. Repeated keys are returned like others, and the
// caller has to notice them.
Result<std::optional<std::string_view>> TextIn::next_key() {
  skip_ws();
  if (p_ == end_) return std::unexpected(eof("EOF while parsing an object"));
  if (*p_ == '}') {
    ++p_;
    --depth_;
    started_.pop_back();
    mark_ = p_ - begin_;
    return std::nullopt;
  }
  if (started_.back()) {
    if (auto r = after_item('}'); !r) return std::unexpected(r.error());
  }
  started_.back() = true;
  // after_item() may have consumed a comma at the very end of the text, so the end is checked
  // again before p_ is read.
  if (p_ == end_) return std::unexpected(eof("EOF while parsing an object"));
  if (*p_ != '"') return std::unexpected(here("key must be a string"));
  ++p_;
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  // The mark stands behind the key and not behind the colon.
  mark_ = p_ - begin_;
  skip_ws();
  if (p_ == end_) return std::unexpected(eof("EOF while parsing an object"));
  if (*p_ != ':') return std::unexpected(here("expected `:`"));
  ++p_;
  return std::optional<std::string_view>(*key);
}

// Passes over one value by reading it, so an error inside an ignored member still fails the whole
// text. Nothing is kept but the position.
Result<void> TextIn::skip() {
  auto t = next();
  if (!t) return std::unexpected(t.error());
  if (t->tok == Tok::Array) {
    for (;;) {
      auto more = next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      if (auto r = skip(); !r) return r;
    }
  }
  if (t->tok == Tok::Object) {
    for (;;) {
      auto key = next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      if (auto r = skip(); !r) return r;
    }
  }
  return {};
}

// To be called after the outermost value: whitespace may follow, any other character is an error.
Result<void> TextIn::finish() {
  skip_ws();
  if (p_ != end_) return std::unexpected(here("trailing characters"));
  return {};
}

// Hands out the pending value once. It is cleared first, so a second call without next_element()
// or next_key() in between gives "no value" and not the same value again.
Result<Token> ValueIn::next() {
  const Value* v = pending_;
  pending_ = nullptr;
  Token t;
  if (v == nullptr) return std::unexpected(error("no value"));
  switch (v->kind()) {
    case Kind::Null:
      t.tok = Tok::Null;
      break;
    case Kind::Bool:
      t.tok = Tok::Bool, t.b = v->as_bool();
      break;
    case Kind::UInt:
      t.tok = Tok::UInt, t.u = v->as_uint();
      break;
    case Kind::Int:
      t.tok = Tok::Int, t.i = v->as_int();
      break;
    case Kind::Float:
      t.tok = Tok::Float, t.d = v->as_float();
      break;
    case Kind::String:
      t.tok = Tok::String, t.s = v->as_string();
      break;
    case Kind::Array:
      // The same depth limit as for text, so a deeply nested tree is refused with the same
      // message.
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return std::unexpected(error("recursion limit exceeded"));
      }
      t.tok = Tok::Array;
      // The frame points at the container and does not copy it, so the tree must stay alive and
      // unchanged while it is read.
      stack_.push_back(Frame{v, 0});
      break;
    case Kind::Object:
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return std::unexpected(error("recursion limit exceeded"));
      }
      t.tok = Tok::Object;
      stack_.push_back(Frame{v, 0});
      break;
  }
  return t;
}

// Needs an open array on top of the stack. The index moves on as the element is handed out, so an
// element the caller skips is not offered again.
Result<bool> ValueIn::next_element() {
  Frame& f = stack_.back();
  const Array& a = f.container->as_array();
  if (f.index < a.size()) {
    pending_ = &a[f.index++];
    return true;
  }
  stack_.pop_back();
  return false;
}

Result<std::optional<std::string_view>> ValueIn::next_key() {
  Frame& f = stack_.back();
  const Object& o = f.container->as_object();
  if (f.index < o.size()) {
    // Members come in the object's sorted order, which need not be the order in which they were
    // written.
    const auto& m = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
    pending_ = &m.second;
    return std::optional<std::string_view>(m.first);
  }
  stack_.pop_back();
  return std::nullopt;
}

Result<void> ValueIn::skip() {
  // The pending value has no frame yet, so forgetting it passes over everything inside it.
  pending_ = nullptr;
  return {};
}

// ---------------------------------------------------------------- parse

namespace {

// Elements and members are gathered on two stacks shared by the whole parse, so that
// each array and object is allocated once at its final size.
struct Parser {
  TextIn& in;
  // Finished elements of all the arrays still open, those of the inner array above those of the
  // outer.
  std::vector<Value> values;
  std::vector<Object::Member> members;

  // Builds the value that begins with a token already read, calling itself for nested ones. An
  // error returns at once and leaves the stacks as they are, since the parse ends there.
  Result<Value> value(const Token& t) {
    switch (t.tok) {
      case Tok::Null:
        return Value();
      case Tok::Bool:
        return Value(t.b);
      case Tok::UInt:
        return Value(t.u);
      case Tok::Int:
        return Value(static_cast<long long>(t.i));
      case Tok::Float:
        return Value(t.d);
      case Tok::String:
        return Value(std::string(t.s));
      case Tok::Array: {
        // Everything from base upwards belongs to this array. In [1,[2,3],4] the inner array has
        // base 1, takes 2 and 3, and cuts the stack back to the 1 before it is pushed there
        // itself.
        const std::size_t base = values.size();
        for (;;) {
          auto more = in.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          auto tok = in.next();
          if (!tok) return std::unexpected(tok.error());
          auto v = value(*tok);
          if (!v) return v;
          values.push_back(std::move(*v));
        }
        Array a(std::make_move_iterator(values.begin() + static_cast<std::ptrdiff_t>(base)),
                std::make_move_iterator(values.end()));
        // Drops the emptied elements but keeps the capacity for the arrays that follow.
        values.resize(base);
        return Value(std::move(a));
      }
      case Tok::Object: {
        const std::size_t base = members.size();
        for (;;) {
          auto key = in.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          // The key is copied before its value is read, because an escape in the value would
          // overwrite the buffer the key may lie in.
          std::string k(**key);
          auto tok = in.next();
          if (!tok) return std::unexpected(tok.error());
          auto v = value(*tok);
          if (!v) return v;
          members.push_back(Object::Member{std::move(k), std::move(*v)});
        }
        std::vector<Object::Member> own(
            std::make_move_iterator(members.begin() + static_cast<std::ptrdiff_t>(base)),
            std::make_move_iterator(members.end()));
        members.resize(base);
        // Members were gathered in the order of the text; from_members puts them into key order.
        return Value(Object::from_members(std::move(own)));
      }
    }
    return Value();
  }
};

}  // namespace

// The token reader's parse: the reference, and the one that words the errors.
Result<Value> parse_by_tokens(std::string_view text) {
  TextIn in(text);
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  Parser parser{in, {}, {}};
  auto v = parser.value(*t);
  if (!v) return v;
  // Checked last, so that a complete value followed by other text is refused as a whole.
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return v;
}

// ---------------------------------------------------------------- writing

void Writer::newline() {
  out_.push_back('\n');
  // Two spaces for each container still open. The end functions remove their own level first,
  // which puts the closing bracket in line with the start of the item it closes.
  out_.append(counts_.size() * 2, ' ');
}

// Writes whatever must precede a key or value. counts_ holds the number of items begun in each
// open container, and in an object the key is what counts. In {"a":1,"b":2} the key a raises the
// count to 1, its value just clears after_key_, and the key b finds 1 and writes the comma.
void Writer::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (counts_.empty()) return;
  if (counts_.back()++ > 0) out_.push_back(',');
  if (pretty_) newline();
}

void Writer::begin_object() {
  // Has to run before the new count is pushed, because the comma and the count belong to the
  // parent.
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::end_object() {
  const bool had = counts_.back() > 0;
  counts_.pop_back();
  // An empty object stays "{}" in the pretty form as well.
  if (pretty_ && had) newline();
  out_.push_back('}');
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  counts_.push_back(0);
}

void Writer::end_array() {
  const bool had = counts_.back() > 0;
  counts_.pop_back();
  if (pretty_ && had) newline();
  out_.push_back(']');
}

void Writer::key(std::string_view k) {
  before_value();
  append_quoted(out_, k);
  out_ += pretty_ ? ": " : ":";
  // Set after before_value(), so that the flag applies to the value that comes next and not to the
  // key itself.
  after_key_ = true;
}

void Writer::null() {
  before_value();
  out_ += "null";
}

void Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
}

void Writer::uint(std::uint64_t u) {
  before_value();
  // The longest 64-bit integer takes 20 characters, so the conversion cannot run out of room.
  // to_chars writes no terminator, which is why the end pointer is used.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, r.ptr);
}

void Writer::sint(std::int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, r.ptr);
}

void Writer::f32(float f) {
  before_value();
  out_ += format_f32(f);
}

void Writer::f64(double d) {
  before_value();
  out_ += format_f64(d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// Writes a whole tree, calling itself for nested values. Each number keeps its kind in the text,
// and object members come out in key order whatever order they were set in.
void Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::Null:
      null();
      break;
    case Kind::Bool:
      boolean(v.as_bool());
      break;
    case Kind::UInt:
      uint(v.as_uint());
      break;
    case Kind::Int:
      sint(v.as_int());
      break;
    case Kind::Float:
      f64(v.as_float());
      break;
    case Kind::String:
      string(v.as_string());
      break;
    case Kind::Array:
      begin_array();
      for (const auto& e : v.as_array())
        value(e);
      end_array();
      break;
    case Kind::Object:
      begin_object();
      for (const auto& [k, e] : v.as_object()) {
        key(k);
        value(e);
      }
      end_object();
      break;
  }
}

std::string write(const Value& value, bool pretty) {
  Writer w(pretty);
  w.value(value);
  return std::move(w).str();
}

}  // namespace kestrelon::json

#include "core/json_record.hpp"

namespace kestrelon::json {

// Words a list of names for an error message; the word "expected" is left to the caller. Two names
// give "`a` or `b`", three or more give "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names) {
  auto quoted = [](std::string_view n) { return "`" + std::string(n) + "`"; };
  if (names.empty()) return "no variants";
  if (names.size() == 1) return quoted(names[0]);
  if (names.size() == 2) return quoted(names[0]) + " or " + quoted(names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += quoted(names[i]);
  }
  return out;
}

// Stores a finished value where the builder stands: as the root, at the end of the open array, or
// under key_ in the open object. The key is moved out, so it must be set anew for each member. A
// repeated key replaces the earlier value.
void ValueBuilder::put(Value v) {
  if (stack_.empty()) {
    root_ = std::move(v);
    return;
  }
  Value* top = stack_.back();
  if (top->is_array()) {
    top->as_array().push_back(std::move(v));
  } else {
    top->as_object().set(std::move(key_), std::move(v));
  }
}

// Stores an array or object and makes it the target of the calls that follow, until close(). The
// value has to be a container, because put() treats whatever is on top as one or the other.
void ValueBuilder::open(Value v) {
  // A parent grows only after its open child is closed, so the pointers stay valid.
  if (stack_.empty()) {
    root_ = std::move(v);
    // This points into the builder itself, so the builder must not be moved or copied while a
    // container is open.
    stack_.push_back(&root_);
    return;
  }
  Value* top = stack_.back();
  Value* slot;
  if (top->is_array()) {
    top->as_array().push_back(std::move(v));
    // The address is taken after the insertion, so that later values go into the stored container.
    slot = &top->as_array().back();
  } else {
    slot = &top->as_object().set(std::move(key_), std::move(v));
  }
  stack_.push_back(slot);
}

// The container already lies in its parent, so closing just returns to that parent. It needs a
// container that is open.
void ValueBuilder::close() {
  stack_.pop_back();
}

}  // namespace kestrelon::json
