// The event-stream splitter over arbitrary bytes in arbitrary chunkings: the events must
// not depend on how the body was cut, and both writers' event readers must take them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "providers/anthropic_events.hpp"
#include "providers/hosted_messages.hpp"
#include "providers/sse.hpp"

namespace {

std::vector<std::string> split(std::string_view body, std::string_view cuts) {
  kestrelon::SseSplitter s(4096);
  std::vector<std::string> events;
  std::size_t i = 0;
  std::size_t k = 0;
  bool ok = true;
  while (i < body.size() && ok) {
    std::size_t n =
        cuts.empty() ? body.size() : 1 + static_cast<unsigned char>(cuts[k++ % cuts.size()]) % 64;
    ok = s.feed(body.substr(i, n));
    i += n;
    while (auto e = s.pop())
      events.push_back(*e);
  }
  if (!ok) events.push_back("<too large>");
  s.finish();
  while (auto e = s.pop())
    events.push_back(*e);
  return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::size_t ncuts = data[0] % 16;
  if (size < 1 + ncuts) return 0;
  std::string_view cuts(reinterpret_cast<const char*>(data + 1), ncuts);
  std::string_view body(reinterpret_cast<const char*>(data + 1 + ncuts), size - 1 - ncuts);
  auto whole = split(body, {});
  auto pieces = split(body, cuts);
  // A body that overflows the cap may fail at a different event depending on the cuts.
  bool overflow = !whole.empty() && whole.back() == "<too large>";
  if (!overflow && whole != pieces) std::abort();
  for (const auto& e : whole) {
    (void)kestrelon::anthropic_event_item(e);
    (void)kestrelon::hosted_event_item(e);
  }
  return 0;
}
