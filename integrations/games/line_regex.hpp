// The regular expressions of log rules, on PCRE2.
//
// Patterns come from definition files that anyone may write, so every search runs under
// a match limit, a depth limit and a heap limit: a pattern that would backtrack without
// end gives up on that line instead of hanging the adapter's thread. Patterns are
// compiled for the JIT where it compiles them, and matched against valid UTF-8 only.
//
// A LineRegex holds its own match data: one thread uses it at a time.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace kestrelon {

enum class SearchResult { match, no_match, limit };

class LineRegex {
 public:
  // Compiles an unanchored, Unicode-aware pattern; the error is PCRE2's text and the
  // offset of the fault.
  static std::expected<LineRegex, std::string> compile(std::string_view pattern);

  LineRegex(LineRegex&&) noexcept;
  LineRegex& operator=(LineRegex&&) noexcept;
  ~LineRegex();

  // Searches the line (valid UTF-8) for the leftmost match. After a match the groups
  // below read from that line, which must outlive them.
  SearchResult search(std::string_view line);

  // The text of a numbered or named group of the last match; empty when the group does
  // not exist or took no part.
  std::string_view group(std::size_t number) const;
  std::string_view group(std::string_view name) const;

  // PCRE2's text for the limit that the last search hit.
  std::string limit_text() const;

  bool jit() const;
  // The text that every match must contain, found in the pattern itself; a line without
  // it is refused before the engine runs. Empty when the pattern has none that is sure.
  const std::string& required_text() const;

 private:
  struct Impl;
  explicit LineRegex(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The longest run of plain characters that every match of the pattern contains: taken
// only outside groups, classes and quantified atoms, and only from patterns without a
// top-level alternative, inline options or quoting. Empty when there is none of at
// least three bytes.
std::string required_literal(std::string_view pattern);

// Expands a context template against the last match: $N, $name, ${N}, ${name}, and $$
// for one "$"; a missing group gives empty text and a "$" that starts no reference
// stays. The result keeps at most `max_chars` characters.
std::string expand_template(std::string_view tmpl, const LineRegex& match, std::size_t max_chars);

inline constexpr std::size_t kMaxContextChars = 200;

}  // namespace kestrelon
