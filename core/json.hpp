// The JSON core: generic values, read errors, the text parser and the two writers.
//
// Records are read and written through core/json_record.hpp, which builds on the
// pieces here. Nothing in this file throws on odd input: parse errors come back as
// values, and text to be written that is not valid UTF-8 is repaired (each invalid
// sequence becomes U+FFFD).
//
// Thread safety: every function is pure; a Value is a plain value type.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace kestrelon::json {

// A read error: one message, and for errors met in JSON text the position of the
// byte at fault (1-based line, byte column within the line).
struct Error {
  std::string message;
  bool has_position = false;
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, followed by " at line {} column {}" when the error has a position.
  std::string text() const;
  bool operator==(const Error&) const = default;
};

template <class T>
using Result = std::expected<T, Error>;

class Value;
using Array = std::vector<Value>;

// A JSON object as a generic value: members kept in ascending byte order of their keys,
// each key once (a key given twice keeps the later value).
class Object {
 public:
  // A plain struct rather than std::pair: pair decides its assignments while Value is
  // still incomplete, which some compilers get wrong for this recursive type.
  struct Member;
  using const_iterator = std::vector<Member>::const_iterator;

  // Declared here and defined below Member, so that Value can hold an Object while
  // Member (which holds a Value) is still incomplete.
  Object();
  ~Object();
  Object(const Object&);
  Object(Object&&) noexcept;
  Object& operator=(const Object&);
  Object& operator=(Object&&) noexcept;

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  // Inserts or replaces; keeps the byte order.
  Value& set(std::string key, Value value);
  bool erase(std::string_view key);
  std::size_t size() const;
  bool empty() const;
  const_iterator begin() const;
  const_iterator end() const;
  bool operator==(const Object& other) const;

  // Builds from members in any order; a repeated key keeps its last value.
  static Object from_members(std::vector<Member> members);

 private:
  std::vector<Member> members_;
};

enum class Kind : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

// A generic JSON value. Integers keep their sign class: a non-negative integer token
// is UInt (the full u64 range), a negative one Int; anything with a fraction or an
// exponent, and integers beyond 64 bits, are Float.
class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  // Signed integers that are not negative are held as UInt, as the parser holds them.
  Value(int i) { set_signed(i); }
  Value(long i) { set_signed(i); }
  Value(long long i) { set_signed(i); }
  Value(unsigned u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long u) : v_(static_cast<std::uint64_t>(u)) {}
  Value(unsigned long long u) : v_(static_cast<std::uint64_t>(u)) {}
  // A 32-bit float is widened to double: 0.9f is held (and written) as 0.8999999761581421.
  Value(float f) : v_(static_cast<double>(f)) {}
  Value(double d) : v_(d) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::Null; }
  bool is_bool() const { return kind() == Kind::Bool; }
  bool is_string() const { return kind() == Kind::String; }
  bool is_array() const { return kind() == Kind::Array; }
  bool is_object() const { return kind() == Kind::Object; }
  bool is_number() const {
    return kind() == Kind::UInt || kind() == Kind::Int || kind() == Kind::Float;
  }

  bool as_bool() const { return std::get<bool>(v_); }
  std::uint64_t as_uint() const { return std::get<std::uint64_t>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  double as_float() const { return std::get<double>(v_); }
  // Any number as a double.
  double as_number() const;
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const Array& as_array() const { return std::get<Array>(v_); }
  Array& as_array() { return std::get<Array>(v_); }
  const Object& as_object() const { return std::get<Object>(v_); }
  Object& as_object() { return std::get<Object>(v_); }

  // Member lookup on an object; nullptr when this is not an object or lacks the key.
  const Value* find(std::string_view key) const;

  bool operator==(const Value& other) const = default;

 private:
  void set_signed(long long i) {
    if (i >= 0) {
      v_ = static_cast<std::uint64_t>(i);
    } else {
      v_ = static_cast<std::int64_t>(i);
    }
  }
  std::variant<std::monostate, bool, std::uint64_t, std::int64_t, double, std::string, Array,
               Object>
      v_;
};

struct Object::Member {
  std::string first;
  Value second;
  bool operator==(const Member&) const = default;
};

inline Object::Object() = default;
inline Object::~Object() = default;
inline Object::Object(const Object&) = default;
inline Object::Object(Object&&) noexcept = default;
inline Object& Object::operator=(const Object&) = default;
inline Object& Object::operator=(Object&&) noexcept = default;
inline bool Object::operator==(const Object& other) const {
  return members_ == other.members_;
}
inline std::size_t Object::size() const {
  return members_.size();
}
inline bool Object::empty() const {
  return members_.empty();
}
inline Object::const_iterator Object::begin() const {
  return members_.begin();
}
inline Object::const_iterator Object::end() const {
  return members_.end();
}

// Parses one JSON document; only space, tab, CR and LF may surround it.
Result<Value> parse(std::string_view text);

// The deepest nesting of arrays and objects that the readers accept.
inline constexpr int kMaxDepth = 128;

// Writes a generic value: compact, or pretty (two-space indentation) for files.
std::string write(const Value& value, bool pretty = false);

// Number forms. The f32 form is the shortest text that reads back to the same 32-bit
// value ("1.0", "0.9", "1e-7", "1e13"); the f64 form the same for doubles. Both give
// "null" for a value that is not finite.
std::string format_f32(float f);
std::string format_f64(double d);

// Appends s as a JSON string literal (quotes included), repairing invalid UTF-8.
void append_quoted(std::string& out, std::string_view s);
// Replaces each invalid UTF-8 sequence of s by U+FFFD.
std::string repair_utf8(std::string_view s);
bool is_valid_utf8(std::string_view s);

// Describes a value as the read errors do: null, boolean `true`, integer `5`,
// floating point `1.5`, string "x", sequence, map.
std::string describe(const Value& value);

// A streaming writer into a string. Keys and values are written in the order given;
// the caller keeps the structure well-formed.
class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void begin_object();
  void end_object();
  void begin_array();
  void end_array();
  void key(std::string_view k);
  void null();
  void boolean(bool b);
  void uint(std::uint64_t u);
  void sint(std::int64_t i);
  void f32(float f);
  void f64(double d);
  void string(std::string_view s);
  void value(const Value& v);

  const std::string& str() const& { return out_; }
  std::string str() && { return std::move(out_); }

 private:
  void before_value();
  void newline();

  std::string out_;
  bool pretty_;
  // One entry per open container: number of items written so far.
  std::vector<std::uint32_t> counts_;
  bool after_key_ = false;
};

}  // namespace kestrelon::json
