// std::expected for compilers whose standard library hides it.
//
// libstdc++ 12 offers <expected> only when the compiler claims C++20 concepts in full,
// which clang 14 (our fuzzing compiler) does not. The fuzz build force-includes this
// header, which then supplies the part of std::expected that the project uses. GCC
// builds get the real header and nothing here.
//
// Thread safety: as std::expected (a plain value type).
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include <cstdlib>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace std {

// Marks a value as an error, so that expected can tell the two apart even when T and E are the
// same type.
template <class E>
class unexpected {
 public:
  // The constraint keeps this forwarding constructor from taking another unexpected; copies and
  // moves go to the implicit constructors instead.
  template <class Err = E>
  requires(!is_same_v<remove_cvref_t<Err>, unexpected>) constexpr explicit unexpected(Err&& e)
      : e_(std::forward<Err>(e)) {}
  constexpr const E& error() const& noexcept { return e_; }
  constexpr E& error() & noexcept { return e_; }
  constexpr E&& error() && noexcept { return std::move(e_); }
  friend constexpr bool operator==(const unexpected& a, const unexpected& b) {
    return a.e_ == b.e_;
  }

 private:
  E e_;
};

// Deduces from a by-value parameter, so references and const drop away and a string literal gives
// unexpected<const char*>.
template <class E>
unexpected(E) -> unexpected<E>;

// Tag that selects building the error in place. The explicit constructor keeps a bare {} from
// turning into the tag.
struct unexpect_t {
  explicit unexpect_t() = default;
};
inline constexpr unexpect_t unexpect{};

// Either a T or an E, held in a variant where index 0 is the value and index 1 the error. Access
// goes by index and not by type, so T and E may be the same type. The implicit constructors let a
// function return a plain value or a std::unexpected directly.
template <class T, class E>
class expected {
 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires is_default_constructible_v<T> : v_(in_place_index<0>) {}
  // Leaves copies and the in_place tag to the other constructors; without these exclusions this
  // template could be the better match for them.
  template <class U = T>
  requires(!is_same_v<remove_cvref_t<U>, expected> && !is_same_v<remove_cvref_t<U>, in_place_t> &&
           is_constructible_v<T, U>) constexpr expected(U&& v)
      : v_(in_place_index<0>, std::forward<U>(v)) {}
  // G may differ from E as long as E can be built from it, such as unexpected<const char*> into an
  // expected with a std::string error.
  template <class G>
  constexpr expected(const unexpected<G>& u) : v_(in_place_index<1>, u.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : v_(in_place_index<1>, std::move(u.error())) {}
  template <class... A>
  constexpr explicit expected(in_place_t, A&&... a)
      : v_(in_place_index<0>, std::forward<A>(a)...) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : v_(in_place_index<1>, std::forward<A>(a)...) {}

  constexpr bool has_value() const noexcept { return v_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }
  // Needs a value: std::get throws std::bad_variant_access when an error is held. value() below
  // ends the program in that case instead.
  constexpr T& operator*() & { return std::get<0>(v_); }
  constexpr const T& operator*() const& { return std::get<0>(v_); }
  constexpr T&& operator*() && { return std::get<0>(std::move(v_)); }
  constexpr T* operator->() { return &std::get<0>(v_); }
  constexpr const T* operator->() const { return &std::get<0>(v_); }
  // The comma runs check() first, so the abort comes before std::get can throw.
  constexpr T& value() & { return check(), std::get<0>(v_); }
  constexpr const T& value() const& { return check(), std::get<0>(v_); }
  constexpr T&& value() && { return check(), std::get<0>(std::move(v_)); }
  // Needs an error to be held; on a value std::get<1> throws std::bad_variant_access.
  constexpr E& error() & { return std::get<1>(v_); }
  constexpr const E& error() const& { return std::get<1>(v_); }
  constexpr E&& error() && { return std::get<1>(std::move(v_)); }
  // The fallback is converted to T only when an error is held, though the caller has already
  // evaluated the argument.
  template <class U>
  constexpr T value_or(U&& d) const& {
    return has_value() ? **this : static_cast<T>(std::forward<U>(d));
  }
  template <class U>
  constexpr T value_or(U&& d) && {
    return has_value() ? std::move(**this) : static_cast<T>(std::forward<U>(d));
  }
  // f returns an expected itself, and that type is the result. On an error f is not called and the
  // error is copied into the new type, so R must be able to hold E.
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F, const T&>>;
    return has_value() ? std::invoke(std::forward<F>(f), **this) : R(unexpect, error());
  }
  template <class F>
  constexpr auto and_then(F&& f) && {
    using R = remove_cvref_t<invoke_result_t<F, T&&>>;
    return has_value() ? std::invoke(std::forward<F>(f), std::move(**this))
                       : R(unexpect, std::move(error()));
  }
  // Wraps the plain result of f in a new expected. A void result can't be wrapped, so that branch
  // runs f and returns the success state of expected<void, E>.
  template <class F>
  constexpr auto transform(F&& f) const& {
    using U = remove_cv_t<invoke_result_t<F, const T&>>;
    if (!has_value()) return expected<U, E>(unexpect, error());
    if constexpr (is_void_v<U>) {
      std::invoke(std::forward<F>(f), **this);
      return expected<U, E>();
    } else {
      return expected<U, E>(std::invoke(std::forward<F>(f), **this));
    }
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (!has_value()) return expected<T, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    return expected<T, G>(**this);
  }
  // Both arms share one conditional expression, so what f returns must have a common type with
  // this expected.
  template <class F>
  constexpr auto or_else(F&& f) const& {
    return has_value() ? expected(**this) : std::invoke(std::forward<F>(f), error());
  }
  // Variants compare index first, so a value of 1 and an error of 1 are unequal even when T and E
  // are both int.
  friend constexpr bool operator==(const expected& a, const expected& b) { return a.v_ == b.v_; }

 private:
  constexpr void check() const {
    if (!has_value()) std::abort();
  }
  variant<T, E> v_;
};

// A variant can't hold void, so success is a flag and the error an optional. The constructors keep
// the two in step: has_ is false exactly when e_ holds an error.
template <class E>
class expected<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  constexpr expected() noexcept {}
  template <class G>
  constexpr expected(const unexpected<G>& u) : e_(in_place, u.error()), has_(false) {}
  template <class G>
  constexpr expected(unexpected<G>&& u) : e_(in_place, std::move(u.error())), has_(false) {}
  template <class... A>
  constexpr explicit expected(unexpect_t, A&&... a)
      : e_(in_place, std::forward<A>(a)...), has_(false) {}

  constexpr bool has_value() const noexcept { return has_; }
  constexpr explicit operator bool() const noexcept { return has_; }
  constexpr void operator*() const noexcept {}
  constexpr void value() const {
    if (!has_) std::abort();
  }
  // Call only after has_value() gave false; dereferencing the empty optional is undefined
  // behaviour.
  constexpr E& error() & { return *e_; }
  constexpr const E& error() const& { return *e_; }
  constexpr E&& error() && { return std::move(*e_); }
  template <class F>
  constexpr auto and_then(F&& f) const& {
    using R = remove_cvref_t<invoke_result_t<F>>;
    return has_ ? std::invoke(std::forward<F>(f)) : R(unexpect, error());
  }
  template <class F>
  constexpr auto transform_error(F&& f) const& {
    using G = remove_cv_t<invoke_result_t<F, const E&>>;
    if (!has_) return expected<void, G>(unexpect, std::invoke(std::forward<F>(f), error()));
    return expected<void, G>();
  }
  friend constexpr bool operator==(const expected& a, const expected& b) {
    // The flags are compared first, so the errors are dereferenced only when both sides hold one.
    return a.has_ == b.has_ && (a.has_ || *a.e_ == *b.e_);
  }

 private:
  optional<E> e_;
  bool has_ = true;
};

}  // namespace std

#endif
