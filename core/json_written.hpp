// A JSON value that may carry the text it is written as.
//
// A generic Value keeps an object's keys in ascending byte order, so a record turned into
// one loses the declared order of its fields. Written keeps both: the value, for readers
// in the program, and the record's own text, for whoever sends it on (command replies).
// A Written made from a plain value is written with json::write.
//
// A plain value type; copying or slicing it to a Value drops the text.
//
// Thread safety: as Value, one owner or only readers.
#pragma once

#include <concepts>
#include <optional>
#include <string>
#include <utility>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon::json {

class Written : public Value {
 public:
  Written() = default;
  // Anything a Value is made from, implicitly, as a Value would be.
  template <class U>
  requires std::constructible_from<Value, U> &&
      (!std::same_as<std::remove_cvref_t<U>, Written>)Written(U&& v)
      : Value(std::forward<U>(v)) {}

  // A record with its text in the declared order of its fields.
  template <class T>
  static Written record(const T& r) {
    Written w(to_value(r));
    w.text_ = to_text(r);
    return w;
  }
  // Text written elsewhere; it must be a JSON text of the value (as a peer wrote it).
  static Written with_text(Value v, std::string text) {
    Written w(std::move(v));
    w.text_ = std::move(text);
    return w;
  }

  // The compact text: the record's own when there is one.
  std::string text() const { return text_ ? *text_ : write(*this); }

 private:
  std::optional<std::string> text_;
};

}  // namespace kestrelon::json
