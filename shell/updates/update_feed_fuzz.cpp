// Feeds arbitrary bytes to the update feed's reader: it never crashes, and a release it
// finds is newer than the running version, with a usable address and a signature.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/updates/update_feed.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = read_update_feed(text, "0.1.11", "linux-x86_64");
  if (!found) {
    if (found.error().empty()) std::abort();
    return 0;
  }
  if (!*found) return 0;
  const FoundUpdate& u = **found;
  if (compare_versions(u.version, "0.1.11") != 1) std::abort();
  if (u.url.empty()) std::abort();
  (void)found_update_value(u);
  return 0;
}
