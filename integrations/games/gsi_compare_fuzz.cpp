// Feeds arbitrary pairs of documents to the Counter-Strike 2 and Dota 2 comparisons. The
// first byte says where the input splits into the previous and the current post; a part
// that is not JSON is posted as a string. Neither comparison may crash or throw, and the
// state must count what it returned.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "integrations/games/gsi_compare.hpp"

namespace {

using namespace kestrelon;

json::Value document(std::string_view text) {
  auto v = json::parse(text);
  return v ? std::move(*v) : json::Value(text);
}

template <class F>
void run(F parse, const json::Value& previous, const json::Value& current) {
  static const ManualClock clock;
  GsiState state;
  if (!parse(state, previous, clock).empty()) std::abort();  // a baseline says nothing
  const auto moments = parse(state, current, clock);
  if (moments.size() > 4 || state.posts != 2 || state.moments != moments.size()) std::abort();
  for (const auto& m : moments)
    if (m.event_id.empty() || !m.context || !json::is_valid_utf8(*m.context)) std::abort();
  if (!moments.empty() && state.last_event != moments.back().event_id) std::abort();
  if (!state.previous || !(*state.previous == current)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::size_t cut = rest.size() * data[0] / 256;
  const json::Value previous = document(rest.substr(0, cut));
  const json::Value current = document(rest.substr(cut));
  run(parse_cs2_state, previous, current);
  run(parse_dota2_state, previous, current);
  return 0;
}
