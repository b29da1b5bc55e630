// Feeds arbitrary bytes to the readers of what outside programs send: the trigger,
// transcript and mute bodies, the trigger query, and a stinger set's manifest and key.
// Whatever reads must write out and read back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api/api_bodies.hpp"
#include "core/stinger_set.hpp"

namespace {

using namespace kestrelon;

template <class R>
void round_trip(json::Result<R> (*read)(std::string_view), std::string_view text) {
  auto record = read(text);
  if (!record) {
    (void)record.error().text();
    return;
  }
  auto again = read(json::to_text(*record));
  if (!again || !(*again == *record)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  round_trip(read_trigger_body, text);
  round_trip(read_transcript_body, text);
  round_trip(read_mute_body, text);
  round_trip(read_set_manifest, text);
  if (auto query = read_trigger_query(text); query) {
    if (query->event && !json::is_valid_utf8(*query->event)) std::abort();
  }
  if (auto value = json::parse(text)) {
    if (auto key = read_set_key(*value)) (void)set_key_text(*key);
  }
  return 0;
}
