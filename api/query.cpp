/*
 * Cuts a query string into decoded pairs in one pass, splitting before decoding so that an encoded
 * "&" or "=" stays inside its name or value.
 */
#include "api/query.hpp"

#include "api/api_bodies.hpp"

namespace kestrelon {

std::vector<QueryPair> parse_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  std::size_t start = 0;
  // The last piece ends at size(), which puts start one past it and ends the loop.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      QueryPair pair;
      if (eq == std::string_view::npos) {
        pair.name = url_decode(piece);
      } else {
        pair.name = url_decode(piece.substr(0, eq));
        pair.value = url_decode(piece.substr(eq + 1));
      }
      pairs.push_back(std::move(pair));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace kestrelon
