// Reading and writing records as declarations of their fields.
//
// A record declares itself once:
//
//   template <> struct json::Record<ObsSettings> {
//     static constexpr std::string_view name = "ObsSettings";
//     static constexpr bool positional = true;  // also accept [v0, v1, ...]
//     static constexpr auto fields = std::tuple{
//         json::defaulted("enabled", &ObsSettings::enabled),
//         json::defaulted("port", &ObsSettings::port), ...};
//   };
//
// and from_text / from_value / to_text / to_value do the rest: unknown keys skipped, a
// repeated record key refused, required keys checked in declaration order, absent keys
// left at the record's initial value, the errors' fixed texts. Maps keep the later of
// two equal keys. An enumeration declares its names, in member order, with json::Enum.
//
// All functions are pure and reentrant.
//
// Thread safety: pure functions over their arguments.
#pragma once

#include <array>
#include <bitset>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/json_input.hpp"

namespace kestrelon::json {

// ------------------------------------------------------------------ declarations

enum class Presence : std::uint8_t {
  Required,      // the key must be there
  Default,       // absent: the member keeps the record's initial value
  Optional,      // std::optional member; null reads as absent; absent is written as null
  OptionalSkip,  // as Optional, but an absent value is left out when writing
};

// R and M are deduced from the member pointer, so fields of one record differ in type. That is why
// a record lists them in a tuple, and why the code below reaches them through visit_field() and
// for_each_field() instead of an array.
template <class R, class M>
struct Field {
  // A view, not a copy: the text must outlive the declaration, as a string literal does.
  std::string_view key;
  M R::*member;
  Presence presence;
};

// Required asks only for the key. A std::optional member declared this way has to be given, though
// null will do.
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, Presence::Required};
}
// Only absence is forgiven. A null given for, say, an integer member is still a type error, since
// that codec takes no Null token.
template <class R, class M>
constexpr Field<R, M> defaulted(std::string_view key, M R::*member) {
  return {key, member, Presence::Default};
}
// When reading, an absent key leaves the member as the record initialises it, which need not be
// empty; an explicit null empties it.
template <class R, class M>
constexpr Field<R, M> optional(std::string_view key, M R::*member) {
  return {key, member, Presence::Optional};
}
// Reading does not tell this from optional(); the difference is made in the record codec's
// write().
template <class R, class M>
constexpr Field<R, M> optional_skip(std::string_view key, M R::*member) {
  return {key, member, Presence::OptionalSkip};
}

// Specialized by each record (see above).
template <class T>
struct Record;

// Specialized by each enumeration: `name` (for type errors, "enum {}") and `names`, the
// JSON names of the members numbered 0, 1, 2, ...
template <class E>
struct Enum;

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// e must be numbered below names.size(); the index is not checked.
template <class E>
constexpr std::string_view enum_name(E e) {
  return Enum<E>::names[static_cast<std::size_t>(e)];
}

// Exact, case-sensitive match by position: with names {"off", "on"}, "on" is found at i = 1 and
// gives the member numbered 1. Reordering either the names or the members changes what existing
// text means.
template <class E>
constexpr std::optional<E> enum_from_name(std::string_view name) {
  for (std::size_t i = 0; i < Enum<E>::names.size(); ++i) {
    if (Enum<E>::names[i] == name) return static_cast<E>(i);
  }
  return std::nullopt;
}

// Builds a generic Value with the same calls as Writer.
class ValueBuilder {
 public:
  void begin_object() { open(Value(Object{})); }
  void end_object() { close(); }
  void begin_array() { open(Value(Array{})); }
  void end_array() { close(); }
  // Kept as a copy until the value arrives in a later call, so k need not outlive this one.
  void key(std::string_view k) { key_ = std::string(k); }
  void null() { put(Value()); }
  void boolean(bool b) { put(Value(b)); }
  void uint(std::uint64_t u) { put(Value(u)); }
  void sint(std::int64_t i) { put(Value(static_cast<long long>(i))); }
  // JSON has no infinity or NaN, so null stands in for them. The floating-point codec does not
  // read that null back; a std::optional member reads it as empty.
  void f32(float f) { put(std::isfinite(f) ? Value(f) : Value()); }
  void f64(double d) { put(std::isfinite(d) ? Value(d) : Value()); }
  void string(std::string_view s) { put(Value(s)); }
  void value(const Value& v) { put(v); }
  // Moves the tree out, so call it once, after the outermost container has been closed.
  Value take() { return std::move(root_); }

 private:
  void open(Value v);
  void close();
  void put(Value v);

  Value root_;
  std::vector<Value*> stack_;
  std::string key_;
};

// ------------------------------------------------------------------ codecs

template <class T, class = void>
struct Codec;

template <class T>
struct is_record : std::false_type {};
// Chosen when Record<T>::fields can be named. Without a specialization Record<T> is only declared,
// the requirement fails quietly and the false above stands. A record's specialization must be
// visible before the first use of its codec, because the answer for T is settled once.
template <class T>
requires requires {
  Record<T>::fields;
}
struct is_record<T> : std::true_type {};

template <class T>
struct is_enum_def : std::false_type {};
// The same test for enumerations. A type must not declare both a Record and an Enum: two Codec
// specializations would match it and neither would be preferred.
template <class T>
requires requires {
  Enum<T>::names;
}
struct is_enum_def<T> : std::true_type {};

template <class In>
Error type_error(const In& in, const Token& t, std::string_view expecting) {
  return in.error("invalid type: " + describe(t) + ", expected " + std::string(expecting));
}

// For a number of an acceptable kind that does not fit the target, such as 300 for a u8;
// type_error() is for a token of the wrong kind, such as a string in that place.
template <class In>
Error value_error(const In& in, const Token& t, std::string_view expecting) {
  return in.error("invalid value: " + describe(t) + ", expected " + std::string(expecting));
}

// Reads one whole value into out.
template <class T, class In>
Result<void> read_value(In& in, T& out) {
  // The codec receives the value's first token already taken from in. Scalars need no more; array
  // and object codecs go on pulling until the container's end has been reported. A new read() must
  // do likewise, or its caller would go on in the middle of the value.
  auto t = in.next();
  if (!t) return std::unexpected(t.error());
  return Codec<T>::read(in, *t, out);
}

template <>
struct Codec<std::string> {
  static constexpr std::string_view expecting = "a string";
  template <class In>
  static Result<void> read(In& in, const Token& t, std::string& out) {
    if (t.tok != Tok::String) return std::unexpected(type_error(in, t, expecting));
    out.assign(t.s);
    return {};
  }
  template <class Out>
  static void write(Out& w, const std::string& v) {
    w.string(v);
  }
};

template <>
struct Codec<bool> {
  static constexpr std::string_view expecting = "a boolean";
  template <class In>
  static Result<void> read(In& in, const Token& t, bool& out) {
    if (t.tok != Tok::Bool) return std::unexpected(type_error(in, t, expecting));
    out = t.b;
    return {};
  }
  template <class Out>
  static void write(Out& w, bool v) {
    w.boolean(v);
  }
};

// Used only in error texts. Integer types not listed, such as std::int16_t, are read and written
// all the same and just get the general wording.
template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  if constexpr (std::is_same_v<T, std::int64_t>) return "i64";
  return "an integer";
}

// The standard library counts bool as integral, so it is excluded by name; it has its own codec
// above.
template <class T>
struct Codec<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static constexpr std::string_view expecting = integer_name<T>();
  template <class In>
  static Result<void> read(In& in, const Token& t, T& out) {
    if (t.tok == Tok::UInt) {
      // The limit is never negative, so comparing as unsigned 64-bit loses nothing. For an i32,
      // 2147483647 passes and 2147483648 is refused before the cast could change it.
      if (t.u > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
        return std::unexpected(value_error(in, t, expecting));
      }
      out = static_cast<T>(t.u);
      return {};
    }
    if (t.tok == Tok::Int) {
      // For an unsigned T this branch is not compiled, so -1 for a u16 goes straight to the value
      // error. For a signed T only the lower end is tested, which relies on numbers above zero
      // arriving as UInt: -128 fits an std::int8_t, -129 does not.
      if constexpr (std::is_signed_v<T>) {
        if (t.i >= static_cast<std::int64_t>(std::numeric_limits<T>::min())) {
          out = static_cast<T>(t.i);
          return {};
        }
      }
      return std::unexpected(value_error(in, t, expecting));
    }
    // Float tokens end here too, so a fraction is refused and never cut down to an integer.
    return std::unexpected(type_error(in, t, expecting));
  }
  template <class Out>
  static void write(Out& w, T v) {
    if constexpr (std::is_signed_v<T>) {
      w.sint(v);
    } else {
      w.uint(v);
    }
  }
};

template <class T>
struct Codec<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static constexpr std::string_view expecting = std::is_same_v<T, float> ? "f32" : "f64";
  template <class In>
  static Result<void> read(In& in, const Token& t, T& out) {
    switch (t.tok) {
      case Tok::UInt:
        // No range test is needed, as even the largest 64-bit integer lies within a float's range,
        // but precision can go: 16777217 read as f32 becomes 16777216.
        out = static_cast<T>(t.u);
        return {};
      case Tok::Int:
        out = static_cast<T>(t.i);
        return {};
      case Tok::Float:
        // A number beyond the f32 range would become infinity, which is written as
        // null and can never be read back (and the narrowing itself is undefined).
        if (std::fabs(t.d) > static_cast<double>(std::numeric_limits<T>::max())) {
          // As f32, 1e39 is refused because the largest float is about 3.4e38. For a double the
          // limit is the largest finite double, so only an infinity would be refused.
          return std::unexpected(value_error(in, t, expecting));
        }
        out = static_cast<T>(t.d);
        return {};
      default:
        return std::unexpected(type_error(in, t, expecting));
    }
  }
  template <class Out>
  static void write(Out& w, T v) {
    // The output is told the width. Widened to double, 0.1f would be about 0.10000000149, with
    // digits that the float never meant.
    if constexpr (std::is_same_v<T, float>) {
      w.f32(v);
    } else {
      w.f64(v);
    }
  }
};

template <>
struct Codec<Value> {
  static constexpr std::string_view expecting = "any value";
  template <class In>
  static Result<void> read(In& in, const Token& t, Value& out) {
    switch (t.tok) {
      case Tok::Null:
        out = Value();
        return {};
      case Tok::Bool:
        out = Value(t.b);
        return {};
      case Tok::UInt:
        out = Value(t.u);
        return {};
      case Tok::Int:
        out = Value(static_cast<long long>(t.i));
        return {};
      case Tok::Float:
        out = Value(t.d);
        return {};
      case Tok::String:
        out = Value(t.s);
        return {};
      case Tok::Array: {
        Array a;
        for (;;) {
          // next_element() must come before each element's own token: it tells whether another
          // follows. read_value() then returns to this function for nested values, one recursion
          // per level.
          auto more = in.next_element();
          if (!more) return std::unexpected(more.error());
          if (!*more) break;
          Value e;
          if (auto r = read_value(in, e); !r) return r;
          a.push_back(std::move(e));
        }
        out = Value(std::move(a));
        return {};
      }
      case Tok::Object: {
        std::vector<Object::Member> members;
        for (;;) {
          auto key = in.next_key();
          if (!key) return std::unexpected(key.error());
          if (!*key) break;
          // Copied before in reads on, so the member does not depend on how long the reader keeps
          // the key's text.
          std::string k(**key);
          Value e;
          if (auto r = read_value(in, e); !r) return r;
          members.push_back(Object::Member{std::move(k), std::move(e)});
        }
        out = Value(Object::from_members(std::move(members)));
        return {};
      }
    }
    // Reached only for a token kind not listed above; out is then unchanged.
    return {};
  }
  template <class Out>
  static void write(Out& w, const Value& v) {
    w.value(v);
  }
};

template <class T>
struct Codec<std::vector<T>> {
  static constexpr std::string_view expecting = "a sequence";
  template <class In>
  static Result<void> read(In& in, const Token& t, std::vector<T>& out) {
    if (t.tok != Tok::Array) return std::unexpected(type_error(in, t, expecting));
    // A list in the input replaces the initial one: with a default of {1, 2}, the text [3] gives
    // {3}.
    out.clear();
    for (std::size_t i = 0;; ++i) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) return {};
      // The index stands on the path while the element is read, so that an error made inside can
      // name it. On failure it is not popped, since the callers here give up at the first error.
      in.push_index(i);
      // Fresh for each element: otherwise a record with absent keys would take over values from
      // the element before it.
      T e{};
      if (auto r = read_value(in, e); !r) return r;
      in.pop();
      out.push_back(std::move(e));
    }
  }
  template <class Out>
  static void write(Out& w, const std::vector<T>& v) {
    w.begin_array();
    for (const auto& e : v)
      Codec<T>::write(w, e);
    w.end_array();
  }
};

template <class T>
struct Codec<std::optional<T>> {
  template <class In>
  static Result<void> read(In& in, const Token& t, std::optional<T>& out) {
    // Null is caught before T sees it, so an optional Value reads null as empty, not as one
    // holding a null Value.
    if (t.tok == Tok::Null) {
      out.reset();
      return {};
    }
    // Read aside, so out is untouched on failure. Keys absent from an optional record therefore
    // take T's initial values, not those of a record already in out.
    T v{};
    // The first token is already taken, so T's codec is called directly; read_value() would take
    // the next token and lose this one.
    if (auto r = Codec<T>::read(in, t, v); !r) return r;
    out = std::move(v);
    return {};
  }
  template <class Out>
  static void write(Out& w, const std::optional<T>& v) {
    if (v) {
      Codec<T>::write(w, *v);
    } else {
      w.null();
    }
  }
};

// An ordered map from text: a repeated key keeps the later value.
template <class T>
struct Codec<std::map<std::string, T>> {
  static constexpr std::string_view expecting = "a map";
  template <class In>
  static Result<void> read(In& in, const Token& t, std::map<std::string, T>& out) {
    if (t.tok != Tok::Object) return std::unexpected(type_error(in, t, expecting));
    out.clear();
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return {};
      std::string k(**key);
      in.push_key(k);
      T v{};
      if (auto r = read_value(in, v); !r) return r;
      // Popped before k is moved from below, which holds good even if the path keeps only a view
      // of the key.
      in.pop();
      // For {"a": 1, "a": 2} this leaves 2; emplace() would keep the 1.
      out.insert_or_assign(std::move(k), std::move(v));
    }
  }
  template <class Out>
  static void write(Out& w, const std::map<std::string, T>& v) {
    w.begin_object();
    // The map iterates in key order, so equal maps are written alike whatever order they were
    // filled in.
    for (const auto& [k, e] : v) {
      w.key(k);
      Codec<T>::write(w, e);
    }
    w.end_object();
  }
};

// Enumerations: a name, or an object with one key that is a name and whose value is null.
template <class E>
struct Codec<E, std::enable_if_t<is_enum_def<E>::value>> {
  static std::string expecting_text() { return "enum " + std::string(Enum<E>::name); }
  template <class In>
  static Result<void> lookup(In& in, std::string_view name, E& out) {
    if (auto e = enum_from_name<E>(name)) {
      out = *e;
      return {};
    }
    return std::unexpected(in.error("unknown variant `" + std::string(name) + "`, expected " +
                                    expected_names(Enum<E>::names)));
  }
  template <class In>
  static Result<void> read(In& in, const Token& t, E& out) {
    if (t.tok == Tok::String) return lookup(in, t.s, out);
    if (t.tok == Tok::Object) {
      // With names {"off", "on"}, {"on": null} reads as "on" does: the key is looked up, the next
      // token must be Null, and then no further key may follow. An empty object is a type error.
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) return std::unexpected(type_error(in, t, expecting_text()));
      // Looked up before the value is taken, so an unknown name is reported ahead of a wrong
      // value.
      if (auto r = lookup(in, **key, out); !r) return r;
      auto v = in.next();
      if (!v) return std::unexpected(v.error());
      if (v->tok != Tok::Null) return std::unexpected(type_error(in, *v, "unit variant"));
      // Also needed on success: it takes the object's end, which the caller would otherwise meet
      // in place of its own next item.
      auto end = in.next_key();
      if (!end) return std::unexpected(end.error());
      if (*end) return std::unexpected(in.error("expected `}`"));
      return {};
    }
    return std::unexpected(type_error(in, t, expecting_text()));
  }
  template <class Out>
  static void write(Out& w, E e) {
    // The plain name is written whichever form was read.
    w.string(enum_name(e));
  }
};

// ------------------------------------------------------------------ records

namespace detail {

template <class Tuple, class F, std::size_t... I>
bool visit_field(const Tuple& fields, std::size_t i, F&& f, std::index_sequence<I...>) {
  return ((i == I ? (f(std::get<I>(fields)), true) : false) || ...);
}

// The comma fold runs from left to right, so f sees the fields in declaration order, which becomes
// the order of keys in written records.
template <class Tuple, class F>
void for_each_field(const Tuple& fields, F&& f) {
  std::apply([&](const auto&... field) { (f(field), ...); }, fields);
}

template <class R>
constexpr auto field_keys() {
  constexpr auto& fields = Record<R>::fields;
  return std::apply(
      [](const auto&... f) { return std::array<std::string_view, sizeof...(f)>{f.key...}; },
      fields);
}

template <class R>
constexpr auto field_presence() {
  constexpr auto& fields = Record<R>::fields;
  return std::apply(
      [](const auto&... f) { return std::array<Presence, sizeof...(f)>{f.presence...}; }, fields);
}

template <class R>
constexpr bool is_positional() {
  // A record may leave `positional` out altogether; the requires test makes that mean false
  // instead of an error.
  if constexpr (requires { Record<R>::positional; }) {
    return Record<R>::positional;
  } else {
    return false;
  }
}

}  // namespace detail

template <class R>
struct Codec<R, std::enable_if_t<is_record<R>::value>> {
  // Position i means the same field here, in presence, in the seen bits and in visit_field(),
  // since all follow the order of the fields tuple.
  static constexpr auto keys = detail::field_keys<R>();
  static constexpr auto presence = detail::field_presence<R>();
  static constexpr std::size_t N = keys.size();

  static std::string expecting_text() { return "struct " + std::string(Record<R>::name); }

  template <class In>
  static Result<void> read_field(In& in, std::size_t i, R& out) {
    // Starts out as success, and i past the last field would leave it so without reading anything;
    // callers must pass i < N.
    Result<void> result;
    detail::visit_field(
        Record<R>::fields, i, [&](const auto& f) { result = read_value(in, out.*(f.member)); },
        std::make_index_sequence<N>{});
    return result;
  }

  template <class In>
  static Result<void> read(In& in, const Token& t, R& out) {
    if (t.tok == Tok::Object) return read_object(in, out);
    // Other records do not compile the array form at all, and an array given for them is a type
    // error.
    if constexpr (detail::is_positional<R>()) {
      if (t.tok == Tok::Array) return read_positional(in, out);
    }
    return std::unexpected(type_error(in, t, expecting_text()));
  }

  template <class In>
  static Result<void> read_object(In& in, R& out) {
    std::bitset<N> seen;
    for (;;) {
      auto key = in.next_key();
      if (!key) return std::unexpected(key.error());
      if (!*key) break;
      // Used only until the value is read; from there on keys[i], whose text lasts, takes its
      // place on the path.
      const std::string_view k = **key;
      std::size_t i = 0;
      while (i < N && keys[i] != k)
        ++i;
      if (i == N) {
        // The value has to be passed over before next_key() can be asked again. Unknown keys leave
        // no mark in seen, so repeating one is no error.
        if (auto r = in.skip(); !r) return r;
        continue;
      }
      if (seen[i]) {
        return std::unexpected(in.error("duplicate field `" + std::string(k) + "`"));
      }
      seen[i] = true;
      in.push_key(keys[i]);
      if (auto r = read_field(in, i, out); !r) return r;
      in.pop();
    }
    // Checked only once the object has ended, because keys may come in any order; an error inside
    // a given value is thus reported before a missing key.
    for (std::size_t i = 0; i < N; ++i) {
      if (!seen[i] && presence[i] == Presence::Required) {
        return std::unexpected(in.error("missing field `" + std::string(keys[i]) + "`"));
      }
    }
    return {};
  }

  template <class In>
  static Result<void> read_positional(In& in, R& out) {
    std::size_t given = 0;
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(more.error());
      if (!*more) break;
      // With N = 2 and [1, 2, 3, 4], given is 2 when the third element turns up; it is counted and
      // skipped, then the fourth, and the message says "invalid length 4".
      if (given >= N) {
        // Count the rest for the message.
        ++given;
        if (auto r = in.skip(); !r) return r;
        for (;;) {
          auto again = in.next_element();
          if (!again) return std::unexpected(again.error());
          if (!*again) break;
          ++given;
          if (auto r = in.skip(); !r) return r;
        }
        return std::unexpected(in.error("invalid length " + std::to_string(given) + ", expected " +
                                        expecting_text() + " with " + std::to_string(N) +
                                        " elements"));
      }
      in.push_index(given);
      if (auto r = read_field(in, given, out); !r) return r;
      in.pop();
      ++given;
    }
    // A short array is accepted if the fields it leaves out are not required. With a required
    // first field and two defaulted ones, [1] is good, while [] fails with "invalid length 0" and
    // names the full 3 elements.
    for (std::size_t i = given; i < N; ++i) {
      if (presence[i] == Presence::Required) {
        return std::unexpected(in.error("invalid length " + std::to_string(given) + ", expected " +
                                        expecting_text() + " with " + std::to_string(N) +
                                        " elements"));
      }
    }
    return {};
  }

  template <class Out>
  static void write(Out& w, const R& v) {
    w.begin_object();
    detail::for_each_field(Record<R>::fields, [&](const auto& f) {
      const auto& m = v.*(f.member);
      // Members without has_value() would not compile in the test below, so for them it is dropped
      // and the key is always written.
      if constexpr (requires { m.has_value(); }) {
        // Leaves the lambda, not write(): the next field follows. It must come before key(), or a
        // key would be left without its value.
        if (f.presence == Presence::OptionalSkip && !m.has_value()) return;
      }
      w.key(f.key);
      // decltype(m) is a reference to const, while codecs are specialized for the plain type.
      Codec<std::remove_cvref_t<decltype(m)>>::write(w, m);
    });
    w.end_object();
  }
};

// ------------------------------------------------------------------ entry points

// Reads a whole document; only white space may follow it. With track_path the errors
// begin with the path of the value at fault.
template <class T>
Result<T> from_text(std::string_view text, bool track_path = false) {
  TextIn in(text, track_path);
  // These initial values are what absent keys keep. On an error the partly filled record is
  // dropped and only the error is returned.
  T out{};
  if (auto r = read_value(in, out); !r) return std::unexpected(r.error());
  if (auto r = in.finish(); !r) return std::unexpected(r.error());
  return out;
}

template <class T>
Result<T> from_value(const Value& value) {
  // A Value is already one complete value, so there is no trailing text to check for as in
  // from_text().
  ValueIn in(value);
  T out{};
  if (auto r = read_value(in, out); !r) return std::unexpected(r.error());
  return out;
}

// Compact for replies and messages, pretty for files.
template <class T>
std::string to_text(const T& v, bool pretty = false) {
  Writer w(pretty);
  Codec<T>::write(w, v);
  return std::move(w).str();
}

template <class T>
Value to_value(const T& v) {
  // The codecs' write() is run with the builder in place of Writer, so one write() serves both.
  // Any call that a codec makes on its output has to exist in both classes.
  ValueBuilder b;
  Codec<T>::write(b, v);
  return b.take();
}

}  // namespace kestrelon::json
