// Form-encoded query strings (application/x-www-form-urlencoded), read the way browsers
// and URL libraries read them: pieces split at "&", empty pieces skipped, each piece
// split at its first "=", names and values decoded by url_decode (api/api_bodies.hpp).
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

// Every pair of the query, in order; a piece without "=" has an empty value.
std::vector<QueryPair> parse_query(std::string_view query);

}  // namespace kestrelon
