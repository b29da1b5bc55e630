#include "core/json.hpp"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json_input.hpp"
#include "core/utf8.hpp"

namespace kestrelon::json {

// ---------------------------------------------------------------- errors and values

std::string Error::text() const {
  if (!has_position) return message;
  return message + " at line " + std::to_string(line) + " column " + std::to_string(column);
}

const Value* Object::find(std::string_view key) const {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  return it != members_.end() && it->first == key ? &it->second : nullptr;
}

Value* Object::find(std::string_view key) {
  return const_cast<Value*>(static_cast<const Object*>(this)->find(key));
}

Value& Object::set(std::string key, Value value) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, const std::string& k) { return m.first < k; });
  if (it != members_.end() && it->first == key) {
    it->second = std::move(value);
    return it->second;
  }
  return members_.insert(it, Member{std::move(key), std::move(value)})->second;
}

bool Object::erase(std::string_view key) {
  auto it = std::lower_bound(members_.begin(), members_.end(), key,
                             [](const Member& m, std::string_view k) { return m.first < k; });
  if (it == members_.end() || it->first != key) return false;
  members_.erase(it);
  return true;
}

namespace {

// Byte order of keys, as std::string's compare() gives it, eight bytes at a time:
// negative, zero or positive.
inline int key_compare(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t x;
    std::uint64_t y;
    std::memcpy(&x, a.data() + i, 8);
    std::memcpy(&y, b.data() + i, 8);
    if (x != y) {
      if constexpr (std::endian::native == std::endian::little) {
        x = std::byteswap(x);
        y = std::byteswap(y);
      }
      return x < y ? -1 : 1;
    }
  }
  for (; i < n; ++i) {
    const auto x = static_cast<unsigned char>(a[i]);
    const auto y = static_cast<unsigned char>(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() < b.size() ? -1 : a.size() > b.size() ? 1 : 0;
}

inline bool key_less(std::string_view a, std::string_view b) {
  return key_compare(a, b) < 0;
}

// Whether the keys of members[0, n) ascend strictly.
bool keys_ascending(const Object::Member* members, std::size_t n) {
  for (std::size_t i = 1; i < n; ++i) {
    if (!key_less(members[i - 1].first, members[i].first)) return false;
  }
  return true;
}

// A member's key as sorted: eight of its bytes as a big-endian number (zeros past its
// end), which orders two keys whenever they differ, and only then the whole text.
struct SortKey {
  std::uint64_t prefix;
  std::uint32_t index;
};

inline std::uint64_t key_prefix(std::string_view text) {
  std::uint64_t prefix = 0;
  if (text.size() >= 8) {
    std::memcpy(&prefix, text.data(), 8);
    if constexpr (std::endian::native == std::endian::little) prefix = std::byteswap(prefix);
    return prefix;
  }
  for (std::size_t i = 0; i < text.size(); ++i)
    prefix |= std::uint64_t{static_cast<unsigned char>(text[i])} << (56 - 8 * i);
  return prefix;
}

// Calls take(i) for the keys key_at(0) .. key_at(n - 1) in ascending byte order; of a
// run of equal keys only the last given is taken. The keys are sorted aside (stably), so
// that the caller moves or builds each member once.
template <class KeyAt, class Take>
void in_key_order(std::size_t n, KeyAt key_at, Take take) {
  // Key order, then the order given.
  auto less = [&key_at](const SortKey& a, const SortKey& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    const int c = key_compare(key_at(a.index), key_at(b.index));
    return c < 0 || (c == 0 && a.index < b.index);
  };
  constexpr std::size_t kSmall = 32;
  SortKey small[kSmall];
  std::vector<SortKey> large;
  SortKey* keys = small;
  if (n > kSmall) {
    large.resize(n);
    keys = large.data();
  }
  // The keys of a large object often share a long start (ids, say): its prefixes are
  // taken past what all its keys share.
  std::size_t shared = 0;
  if (n > kSmall) {
    const std::string_view k0 = key_at(0);
    shared = k0.size();
    for (std::size_t i = 1; i < n && shared > 0; ++i) {
      const std::string_view k = key_at(i);
      const std::size_t m = std::min(shared, k.size());
      std::size_t j = 0;
      while (j < m && k[j] == k0[j])
        ++j;
      shared = j;
    }
  }
  for (std::uint32_t i = 0; i < n; ++i)
    keys[i] = SortKey{key_prefix(std::string_view(key_at(i)).substr(shared)), i};
  if (n <= kSmall) {
    for (std::size_t i = 1; i < n; ++i) {
      const SortKey k = keys[i];
      std::size_t j = i;
      for (; j > 0 && less(k, keys[j - 1]); --j)
        keys[j] = keys[j - 1];
      keys[j] = k;
    }
  } else {
    std::sort(keys, keys + n, less);
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (i + 1 < n && keys[i + 1].prefix == keys[i].prefix &&
        key_at(keys[i + 1].index) == key_at(keys[i].index)) {
      continue;
    }
    take(keys[i].index);
  }
}

}  // namespace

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
  if (!std::isfinite(value)) return "null";
  char buf[64];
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
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exp10);
  while (digits.size() > 1 && digits.back() == '0')
    digits.pop_back();
  if (digits == "0") {
    out += "0.0";
    return out;
  }
  const int length = static_cast<int>(digits.size());
  const int k = exp10 - (length - 1);  // exponent of the last digit
  const int kk = length + k;           // position of the decimal point
  if (k >= 0 && kk <= max_int_digits) {
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= max_int_digits) {
    out.append(digits, 0, static_cast<std::size_t>(kk));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(kk));
  } else if (kk >= -max_zeros && kk <= 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-kk), '0');
    out += digits;
  } else {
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
  return format_shortest(f, 13, 5);
}
std::string format_f64(double d) {
  return format_shortest(d, 16, 4);
}

// ---------------------------------------------------------------- UTF-8 and strings

namespace {

// Length of the valid UTF-8 sequence at s[i], or 0 when the bytes there are invalid;
// *bad is then the length of the maximal invalid subpart to replace.
std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t* bad) {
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
    run = i;
  }
  out.append(s.substr(run));
  out.push_back('"');
}

// ---------------------------------------------------------------- descriptions

namespace {
std::string describe_string(std::string_view s) {
  std::string out = "string ";
  append_quoted(out, s);
  return out;
}
}  // namespace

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
  while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
    ++p_;
}

Result<void> TextIn::expect_literal(std::string_view word) {
  for (char c : word) {
    if (p_ == end_) return std::unexpected(eof("EOF while parsing a value"));
    if (*p_ != c) return std::unexpected(here("expected ident"));
    ++p_;
  }
  return {};
}

namespace {
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

// p_ stands after the opening quote.
Result<std::string_view> TextIn::read_string() {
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
      if (n == 0) return std::unexpected(here("invalid unicode code point"));
      p_ += n;
    } else {
      ++p_;
    }
  }
  if (p_ == end_) return std::unexpected(eof("EOF while parsing a string"));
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
        if (code >= 0xDC00 && code <= 0xDFFF) {
          return std::unexpected(at(p_ - begin_, "lone trailing surrogate in hex escape"));
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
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
        utf8::append(scratch_, code);
        break;
      }
      default:
        return std::unexpected(at(p_ - begin_, "invalid escape"));
    }
  }
  return std::unexpected(eof("EOF while parsing a string"));
}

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
    if (digit()) return std::unexpected(here("invalid number"));
  } else {
    while (digit()) {
      const auto d = static_cast<std::uint64_t>(*p_ - '0');
      if (mant > (UINT64_MAX - d) / 10) overflow = true;
      if (!overflow) mant = mant * 10 + d;
      ++p_;
    }
  }
  bool is_float = false;
  if (p_ < end_ && *p_ == '.') {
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
      if (depth_ >= kMaxDepth) return std::unexpected(here("recursion limit exceeded"));
      t.tok = *p_ == '[' ? Tok::Array : Tok::Object;
      ++p_;
      ++depth_;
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
  if (p_ < end_ && *p_ == close) return std::unexpected(here("trailing comma"));
  return {};
}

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
  if (started_.back()) {
    if (auto r = after_item(']'); !r) return std::unexpected(r.error());
  }
  started_.back() = true;
  return true;
}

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
  if (p_ == end_) return std::unexpected(eof("EOF while parsing an object"));
  if (*p_ != '"') return std::unexpected(here("key must be a string"));
  ++p_;
  auto key = read_string();
  if (!key) return std::unexpected(key.error());
  mark_ = p_ - begin_;
  skip_ws();
  if (p_ == end_) return std::unexpected(eof("EOF while parsing an object"));
  if (*p_ != ':') return std::unexpected(here("expected `:`"));
  ++p_;
  return std::optional<std::string_view>(*key);
}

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

Result<void> TextIn::finish() {
  skip_ws();
  if (p_ != end_) return std::unexpected(here("trailing characters"));
  return {};
}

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
      if (stack_.size() >= static_cast<std::size_t>(kMaxDepth)) {
        return std::unexpected(error("recursion limit exceeded"));
      }
      t.tok = Tok::Array;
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
    const auto& m = *(o.begin() + static_cast<std::ptrdiff_t>(f.index++));
    pending_ = &m.second;
    return std::optional<std::string_view>(m.first);
  }
  stack_.pop_back();
  return std::nullopt;
}

Result<void> ValueIn::skip() {
  pending_ = nullptr;
  return {};
}

// ---------------------------------------------------------------- parse

namespace {

// Elements and members are gathered on two stacks shared by the whole parse, so that
// each array and object is allocated once at its final size.
struct Parser {
  TextIn& in;
  std::vector<Value> values;
  std::vector<Object::Member> members;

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
        values.resize(base);
        return Value(std::move(a));
      }
      case Tok::Object: {
        const std::size_t base = members.size();
        for (;;) {
          auto key = in.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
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
        return Value(Object::from_members(std::move(own)));
      }
    }
    return Value();
  }
};

// A direct reader of whole documents for parse(): the same grammar and the same values
// as the token reader above, without its per-token results, so that a large post costs
// little. It only says whether the text is good; on bad text the token reader reads it
// again for the error and its position.
//
// Items are gathered as slots (plain data: a scalar, a string as a view of the text) on
// stacks shared by the whole parse, and each array and object is built once its end is
// read, at its final size, with each value constructed in its place.
class FastParser {
 public:
  explicit FastParser(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Value& out) {
    ws();
    const Slot s = value();
    if (s.kind == SlotKind::Bad) return false;
    ws();
    if (p_ != end_) return false;
    build(s, [&out](auto&& v) { out = Value(std::forward<decltype(v)>(v)); });
    return true;
  }

 private:
  enum class SlotKind : std::uint8_t {
    Bad,  // the text is not good
    Null,
    True,
    False,
    UInt,
    Int,
    Float,
    Text,    // a string without escapes: a view of the document
    Held,    // a string with escapes: its place in held_
    Array,   // its place on arrays_
    Object,  // its place on objects_
  };
  struct Slot {
    union {
      std::uint64_t u;
      std::int64_t i;
      double d;
      const char* text;
      std::size_t at;
    };
    std::uint32_t size;
    SlotKind kind;
  };
  static constexpr Slot kBad{{0}, 0, SlotKind::Bad};
  static Slot of(SlotKind kind) { return Slot{{0}, 0, kind}; }
  struct MemberSlot {
    Slot key;
    Slot value;
  };

  // Builds a key in its member's place.
  struct KeyText {
    std::string_view text;
    operator std::string() const { return std::string(text); }
  };

  const char* p_;
  const char* end_;
  int depth_ = 0;
  std::vector<Slot> slots_;
  std::vector<MemberSlot> members_;
  // Containers read and not yet taken by their parent.
  std::vector<Array> arrays_;
  std::vector<Object> objects_;
  // The text of the strings with escapes.
  std::string held_;

  static bool is_digit(char c) { return static_cast<unsigned char>(c - '0') < 10; }

  // Compact text has no white space between tokens: that case costs one test, inline.
  [[gnu::always_inline]] void ws() {
    if (p_<end_&& static_cast<unsigned char>(*p_)> ' ') return;
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t'))
      ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0) {
      return false;
    }
    p_ += word.size();
    return true;
  }

  std::string_view text_of(const Slot& s) const {
    return s.kind == SlotKind::Text ? std::string_view(s.text, s.size)
                                    : std::string_view(held_.data() + s.at, s.size);
  }

  // Hands place what constructs the slot's value: nullptr, a bool, an integer, a double,
  // a string's text, an Array or an Object.
  template <class Place>
  void build(const Slot& s, Place&& place) {
    switch (s.kind) {
      case SlotKind::Bad:
        return;
      case SlotKind::Null:
        place(nullptr);
        return;
      case SlotKind::True:
        place(true);
        return;
      case SlotKind::False:
        place(false);
        return;
      case SlotKind::UInt:
        place(static_cast<unsigned long long>(s.u));
        return;
      case SlotKind::Int:
        place(static_cast<long long>(s.i));
        return;
      case SlotKind::Float:
        place(s.d);
        return;
      case SlotKind::Text:
      case SlotKind::Held:
        place(text_of(s));
        return;
      case SlotKind::Array:
        place(std::move(arrays_[s.at]));
        return;
      case SlotKind::Object:
        place(std::move(objects_[s.at]));
        return;
    }
  }

  // A slot of kind Bad when the text is not good.
  Slot value() {
    if (p_ == end_) return kBad;
    switch (*p_) {
      case 'n':
        return literal("null") ? of(SlotKind::Null) : kBad;
      case 't':
        return literal("true") ? of(SlotKind::True) : kBad;
      case 'f':
        return literal("false") ? of(SlotKind::False) : kBad;
      case '"':
        ++p_;
        return string();
      case '[':
        return array();
      case '{':
        return object();
      default:
        return number();
    }
  }

  // p_ stands on the opening bracket.
  Slot array() {
    if (depth_ >= kMaxDepth) return kBad;
    ++depth_;
    ++p_;
    const std::size_t base = slots_.size();
    const std::size_t arrays_base = arrays_.size();
    const std::size_t objects_base = objects_.size();
    ws();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
    } else {
      for (;;) {
        ws();
        const Slot item = value();
        if (item.kind == SlotKind::Bad) return kBad;
        slots_.emplace_back() = item;
        ws();
        if (p_ == end_) return kBad;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != ']') return kBad;
        ++p_;
        break;
      }
    }
    --depth_;
    Array a;
    a.reserve(slots_.size() - base);
    for (std::size_t i = base; i < slots_.size(); ++i)
      build(slots_[i], [&a](auto&& v) { a.emplace_back(std::forward<decltype(v)>(v)); });
    slots_.resize(base);
    arrays_.resize(arrays_base);
    objects_.resize(objects_base);
    Slot s = of(SlotKind::Array);
    s.at = arrays_.size();
    arrays_.push_back(std::move(a));
    return s;
  }

  // p_ stands on the opening brace.
  Slot object() {
    if (depth_ >= kMaxDepth) return kBad;
    ++depth_;
    ++p_;
    const std::size_t base = members_.size();
    const std::size_t arrays_base = arrays_.size();
    const std::size_t objects_base = objects_.size();
    ws();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
    } else {
      for (;;) {
        ws();
        if (p_ == end_ || *p_ != '"') return kBad;
        ++p_;
        const Slot key = string();
        if (key.kind == SlotKind::Bad) return kBad;
        ws();
        if (p_ == end_ || *p_ != ':') return kBad;
        ++p_;
        ws();
        const Slot item = value();
        if (item.kind == SlotKind::Bad) return kBad;
        // Stored field by field from registers: a slot copied whole through memory
        // stalls the load that forwards it.
        MemberSlot& m = members_.emplace_back();
        m.key = key;
        m.value = item;
        ws();
        if (p_ == end_) return kBad;
        if (*p_ == ',') {
          ++p_;
          continue;
        }
        if (*p_ != '}') return kBad;
        ++p_;
        break;
      }
    }
    --depth_;
    return close_object(base, arrays_base, objects_base);
  }

  // Builds the object whose members stand on members_ from base. Kept out of object(), so
  // that the sort's keys take no room on the stack for each level of nesting.
  [[gnu::noinline]] Slot close_object(std::size_t base, std::size_t arrays_base,
                                      std::size_t objects_base) {
    const MemberSlot* first = members_.data() + base;
    std::vector<Object::Member> own;
    own.reserve(members_.size() - base);
    in_key_order(
        members_.size() - base, [&](std::size_t i) { return text_of(first[i].key); },
        [&](std::size_t i) {
          const KeyText key{text_of(first[i].key)};
          build(first[i].value, [&](auto&& v) {
#if defined(__cpp_aggregate_paren_init)
            own.emplace_back(key, std::forward<decltype(v)>(v));
#else
            own.push_back(Object::Member{key, std::forward<decltype(v)>(v)});
#endif
          });
        });
    members_.resize(base);
    arrays_.resize(arrays_base);
    objects_.resize(objects_base);
    Slot s = of(SlotKind::Object);
    s.at = objects_.size();
    objects_.push_back(Object::from_members(std::move(own)));
    return s;
  }

  // The first byte at or after p that ends a plain run of a string: a quote, a
  // backslash, a control character or a byte of a multi-byte character; or end_.
  const char* plain_run(const char* p) const {
    if constexpr (std::endian::native == std::endian::little) {
      constexpr std::uint64_t kOnes = 0x0101010101010101;
      constexpr std::uint64_t kHigh = 0x8080808080808080;
      while (end_ - p >= 8) {
        std::uint64_t w;
        std::memcpy(&w, p, 8);
        const std::uint64_t quote = w ^ (kOnes * '"');
        const std::uint64_t slash = w ^ (kOnes * '\\');
        // The lowest flagged byte is always a true match: a false flag only arises
        // above a true one, from its borrow.
        const std::uint64_t hit =
            ((quote - kOnes) & ~quote) | ((slash - kOnes) & ~slash) | ((w - kOnes * 0x20) & ~w) | w;
        if ((hit & kHigh) != 0) return p + std::countr_zero(hit & kHigh) / 8;
        p += 8;
      }
    }
    while (p < end_) {
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
      ++p;
    }
    return p;
  }

  // Passes over a valid multi-byte character at p_.
  bool multibyte() {
    const utf8::Char ch = utf8::decode_at(std::string_view(p_, end_ - p_), 0);
    if (!ch.valid) return false;
    p_ += ch.len;
    return true;
  }

  // p_ stands after the opening quote.
  Slot string() {
    const char* start = p_;
    for (;;) {
      p_ = plain_run(p_);
      if (p_ == end_) return kBad;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        Slot s = of(SlotKind::Text);
        s.text = start;
        s.size = static_cast<std::uint32_t>(p_ - start);
        ++p_;
        return s;
      }
      if (c == '\\') break;
      if (c < 0x20 || !multibyte()) return kBad;
    }
    const std::size_t at = held_.size();
    held_.append(start, p_ - start);
    for (;;) {
      const char* run = p_;
      p_ = plain_run(p_);
      held_.append(run, p_ - run);
      if (p_ == end_) return kBad;
      const auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        Slot s = of(SlotKind::Held);
        s.at = at;
        s.size = static_cast<std::uint32_t>(held_.size() - at);
        return s;
      }
      if (c >= 0x80) {
        const char* from = p_;
        if (!multibyte()) return kBad;
        held_.append(from, p_ - from);
        continue;
      }
      if (c < 0x20) return kBad;
      ++p_;
      if (p_ == end_) return kBad;
      switch (*p_++) {
        case '"':
          held_.push_back('"');
          break;
        case '\\':
          held_.push_back('\\');
          break;
        case '/':
          held_.push_back('/');
          break;
        case 'b':
          held_.push_back('\b');
          break;
        case 'f':
          held_.push_back('\f');
          break;
        case 'n':
          held_.push_back('\n');
          break;
        case 'r':
          held_.push_back('\r');
          break;
        case 't':
          held_.push_back('\t');
          break;
        case 'u': {
          std::uint32_t code = 0;
          if (!hex4(code)) return kBad;
          if (code >= 0xDC00 && code <= 0xDFFF) return kBad;
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return kBad;
            p_ += 2;
            std::uint32_t lo = 0;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return kBad;
            code = 0x10000 + ((code - 0xD800) << 10) + (lo - 0xDC00);
          }
          utf8::append(held_, code);
          break;
        }
        default:
          return kBad;
      }
    }
  }

  bool hex4(std::uint32_t& v) {
    if (end_ - p_ < 4) return false;
    for (int k = 0; k < 4; ++k) {
      const int h = hex_value(*p_++);
      if (h < 0) return false;
      v = v * 16 + static_cast<std::uint32_t>(h);
    }
    return true;
  }

  // Accumulates a run of digits into mant; the count may exceed what mant holds.
  std::size_t digits(std::uint64_t& mant) {
    const char* from = p_;
    while (p_ < end_ && is_digit(*p_)) {
      mant = mant * 10 + static_cast<std::uint64_t>(*p_ - '0');
      ++p_;
    }
    return static_cast<std::size_t>(p_ - from);
  }

  Slot number() {
    static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                        1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                        1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
    const char* start = p_;
    const bool negative = *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !is_digit(*p_)) return kBad;
    const char* int_start = p_;
    std::uint64_t mant = 0;
    std::size_t int_digits;
    if (*p_ == '0') {
      ++p_;
      if (p_ < end_ && is_digit(*p_)) return kBad;
      int_digits = 1;
    } else {
      int_digits = digits(mant);
    }
    // Up to 19 digits fit in 64 bits whatever they are.
    bool overflow = false;
    if (int_digits > 19) {
      mant = 0;
      for (const char* d = int_start; d < int_start + int_digits && !overflow; ++d) {
        overflow = __builtin_mul_overflow(mant, 10, &mant) ||
                   __builtin_add_overflow(mant, static_cast<std::uint64_t>(*d - '0'), &mant);
      }
    }
    bool is_float = false;
    std::size_t frac_digits = 0;
    if (p_ < end_ && *p_ == '.') {
      is_float = true;
      ++p_;
      frac_digits = digits(mant);
      if (frac_digits == 0) return kBad;
    }
    int exp10 = 0;
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      is_float = true;
      ++p_;
      bool exp_negative = false;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) exp_negative = *p_++ == '-';
      if (p_ == end_ || !is_digit(*p_)) return kBad;
      while (p_ < end_ && is_digit(*p_)) {
        if (exp10 < 10000) exp10 = exp10 * 10 + (*p_ - '0');
        ++p_;
      }
      if (exp_negative) exp10 = -exp10;
    }
    Slot s = of(SlotKind::Bad);
    if (!is_float && !overflow) {
      if (!negative) {
        s.kind = SlotKind::UInt;
        s.u = mant;
        return s;
      }
      if (mant <= static_cast<std::uint64_t>(INT64_MAX) + 1) {
        s.kind = SlotKind::Int;
        s.i = mant == static_cast<std::uint64_t>(INT64_MAX) + 1 ? INT64_MIN
                                                                : -static_cast<std::int64_t>(mant);
        return s;
      }
    }
    const int scale = exp10 - static_cast<int>(frac_digits);
    if (int_digits + frac_digits <= 19 && mant <= (std::uint64_t{1} << 53) && scale >= -22 &&
        scale <= 22) {
      // Both operands are exact doubles, so one correctly rounded operation gives the
      // correctly rounded value of the decimal text, as from_chars would.
      double d = static_cast<double>(mant);
      d = scale >= 0 ? d * kPow10[scale] : d / kPow10[-scale];
      s.kind = SlotKind::Float;
      s.d = negative ? -d : d;
      return s;
    }
    double d = 0;
    const auto res = std::from_chars(start, p_, d);
    if (res.ec != std::errc() || !std::isfinite(d)) return kBad;
    s.kind = SlotKind::Float;
    s.d = d;
    return s;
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
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return v;
}

Result<Value> parse(std::string_view text) {
  // The direct path holds string lengths in 32 bits.
  if (text.size() <= UINT32_MAX) {
    FastParser fast(text);
    Value v;
    if (fast.document(v)) return v;
  }
  return parse_by_tokens(text);
}

// ---------------------------------------------------------------- writing

void Writer::newline() {
  out_.push_back('\n');
  out_.append(counts_.size() * 2, ' ');
}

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
  before_value();
  out_.push_back('{');
  counts_.push_back(0);
}

void Writer::end_object() {
  const bool had = counts_.back() > 0;
  counts_.pop_back();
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

void ValueBuilder::open(Value v) {
  // A parent grows only after its open child is closed, so the pointers stay valid.
  if (stack_.empty()) {
    root_ = std::move(v);
    stack_.push_back(&root_);
    return;
  }
  Value* top = stack_.back();
  Value* slot;
  if (top->is_array()) {
    top->as_array().push_back(std::move(v));
    slot = &top->as_array().back();
  } else {
    slot = &top->as_object().set(std::move(key_), std::move(v));
  }
  stack_.push_back(slot);
}

void ValueBuilder::close() {
  stack_.pop_back();
}

}  // namespace kestrelon::json
