// The query decoder and the token check over arbitrary query strings and headers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/query.hpp"
#include "api/routes.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (const auto& pair : kestrelon::parse_query(input)) {
    // Decoding never grows a text beyond the replacement of each byte by U+FFFD.
    if (pair.name.size() > 3 * input.size() || pair.value.size() > 3 * input.size())
      __builtin_trap();
  }
  // The first line is a header value, the rest the query.
  const std::size_t nl = input.find('\n');
  kestrelon::RequestHead head;
  head.method = "GET";
  head.path = "/trigger";
  if (nl != std::string_view::npos) {
    head.authorization = input.substr(0, nl);
    head.token_header = input.substr(0, nl);
    head.query = input.substr(nl + 1);
  } else {
    head.query = input;
  }
  const kestrelon::ApiState state{std::string("fuzz-token-0123456789"), nullptr};
  (void)kestrelon::token_matches(state, head);
  return 0;
}
