// Two pull readers with one interface, so that a record's reader is written once and
// reads both JSON text (TextIn) and an already parsed value (ValueIn).
//
// The protocol: next() reads the start of a value (a scalar whole, or the opening
// bracket of a container); inside an array next_element() says whether another element
// follows, inside an object next_key() gives the next member's key; skip() passes over
// the value that next() would read. error() makes an error at the last thing read:
// TextIn adds the position, ValueIn none. With path tracking on, errors begin with the
// path of the value being read ("obs.port: ...").
//
// Not thread-safe: one reader per read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace kestrelon::json {

enum class Tok : std::uint8_t { Null, Bool, UInt, Int, Float, String, Array, Object };

struct Token {
  Tok tok = Tok::Null;
  bool b = false;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double d = 0;
  // Valid until the next call on the reader.
  std::string_view s;
};

// parse() reads good text on a direct path and leaves bad text to this reader of tokens,
// which words the errors; both give the same values (the fuzz target holds them to it).
Result<Value> parse_by_tokens(std::string_view text);

// Describes what a token stands for, as the read errors do.
std::string describe(const Token& token);

class InBase {
 public:
  void push_key(std::string_view key) {
    if (track_) path_.push_back(Segment{std::string(key), 0, false});
  }
  void push_index(std::size_t index) {
    if (track_) path_.push_back(Segment{{}, index, true});
  }
  void pop() {
    if (track_) path_.pop_back();
  }

 protected:
  explicit InBase(bool track_path) : track_(track_path) {}
  std::string with_path(std::string message) const;

 private:
  struct Segment {
    std::string key;
    std::size_t index;
    bool is_index;
  };
  bool track_;
  std::vector<Segment> path_;
};

class TextIn : public InBase {
 public:
  explicit TextIn(std::string_view text, bool track_path = false)
      : InBase(track_path), begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}

  Result<Token> next();
  Result<bool> next_element();
  Result<std::optional<std::string_view>> next_key();
  Result<void> skip();
  // Only white space may follow the document.
  Result<void> finish();
  Error error(std::string message) const { return at(mark_, std::move(message)); }

 private:
  Error at(std::size_t consumed, std::string message) const;
  Error here(std::string message) const { return at(p_ - begin_ + 1, std::move(message)); }
  Error eof(std::string message) const { return at(end_ - begin_, std::move(message)); }
  void skip_ws();
  Result<std::string_view> read_string();
  Result<Token> read_number();
  Result<void> expect_literal(std::string_view word);
  Result<void> after_item(char close);

  const char* begin_;
  const char* p_;
  const char* end_;
  // Bytes consumed up to the position that error() reports.
  std::size_t mark_ = 0;
  int depth_ = 0;
  // Per open container: whether it has had an item yet.
  std::vector<bool> started_;
  std::string scratch_;
};

class ValueIn : public InBase {
 public:
  explicit ValueIn(const Value& root, bool track_path = false)
      : InBase(track_path), pending_(&root) {}

  Result<Token> next();
  Result<bool> next_element();
  Result<std::optional<std::string_view>> next_key();
  Result<void> skip();
  Result<void> finish() { return {}; }
  Error error(std::string message) const { return Error{with_path(std::move(message))}; }

 private:
  struct Frame {
    const Value* container;
    std::size_t index;
  };
  std::vector<Frame> stack_;
  const Value* pending_;
};

}  // namespace kestrelon::json
