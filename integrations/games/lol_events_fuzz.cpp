// Feeds arbitrary bytes to the League event reader: the input is a player list and then
// event lists (one JSON document per line), read into one state as a match would be.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "integrations/games/lol_events.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  LolState state;
  bool first = true;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto doc = json::parse(line);
    if (!doc) continue;
    if (first) {
      const json::Value* name = doc->find("active");
      find_lol_team(state, name && name->is_string() ? name->as_string() : "", *doc);
      first = false;
      continue;
    }
    const auto before = state.next_event_id;
    for (const GameMoment& m : parse_lol_events(state, *doc)) {
      if (m.event_id.empty() || !m.context) std::abort();
    }
    if (!state.next_event_id || *state.next_event_id < 0) std::abort();
    (void)before;
  }
  return 0;
}
