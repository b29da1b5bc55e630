// The direct parser: parse() reads good text here and hands bad text to the token
// reader (parse_by_tokens), which words the errors.
#include <charconv>
#include <cmath>
#include <cstring>

#include "core/json.hpp"
#include "core/json_input.hpp"
#include "core/json_internal.hpp"
#include "core/utf8.hpp"

namespace kestrelon::json {

namespace {

using internal::hex_value;
using internal::in_key_order;

// A direct reader of whole documents for parse(): the same grammar and the same values
// as the token reader of json.cpp, without its per-token results, so that a large post costs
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

Result<Value> parse(std::string_view text) {
  // The direct path holds string lengths in 32 bits.
  if (text.size() <= UINT32_MAX) {
    FastParser fast(text);
    Value v;
    if (fast.document(v)) return v;
  }
  return parse_by_tokens(text);
}

}  // namespace kestrelon::json
