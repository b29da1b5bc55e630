// Form-encoded query strings (application/x-www-form-urlencoded), read the way browsers
// and URL libraries read them: pieces split at "&", empty pieces skipped, each piece
// split at its first "=", "+" read as a space, percent escapes decoded, and byte runs
// that are not UTF-8 replaced by U+FFFD.
//
// Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrelon {

struct QueryPair {
  std::string name;
  std::string value;
  bool operator==(const QueryPair&) const = default;
};

// Decodes one name or value. A "%" not followed by two hexadecimal digits stays as it is.
std::string form_decode(std::string_view text);

// Every pair of the query, in order; a piece without "=" has an empty value.
std::vector<QueryPair> parse_query(std::string_view query);

}  // namespace kestrelon
