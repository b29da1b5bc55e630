#include "api/query.hpp"

#include "core/json.hpp"

namespace kestrelon {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 &&
               hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  if (!json::is_valid_utf8(out)) return json::repair_utf8(out);
  return out;
}

std::vector<QueryPair> parse_query(std::string_view query) {
  std::vector<QueryPair> pairs;
  std::size_t start = 0;
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    const std::string_view piece = query.substr(start, end - start);
    if (!piece.empty()) {
      const std::size_t eq = piece.find('=');
      QueryPair pair;
      if (eq == std::string_view::npos) {
        pair.name = form_decode(piece);
      } else {
        pair.name = form_decode(piece.substr(0, eq));
        pair.value = form_decode(piece.substr(eq + 1));
      }
      pairs.push_back(std::move(pair));
    }
    start = end + 1;
  }
  return pairs;
}

}  // namespace kestrelon
