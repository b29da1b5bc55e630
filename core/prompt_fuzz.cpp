// Feeds arbitrary bytes, as a writer's reply or as heard speech, to the reply cleaning and
// the callout matching. A cleaned line is a trimmed piece of the reply without the skip
// marker; reaction lines are never empty.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/event_match.hpp"
#include "core/prompt.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto line = clean_reply(text)) {
    if (line->empty() || contains_skip(*line) || text.find(*line) == std::string_view::npos ||
        trim_unicode_white(*line) != *line) {
      std::abort();
    }
  }
  for (const auto& line : reaction_lines(text, 4)) {
    if (line.empty() || contains_skip(line) || trim_unicode_white(line) != line) std::abort();
  }

  // The first line of the input is a callout phrase, the rest what was heard.
  const auto lf = text.find('\n');
  if (lf != std::string_view::npos) {
    GamePreset preset;
    preset.callouts["kill"] = {std::string(text.substr(0, lf)), "nice"};
    preset.callouts["loot"] = {""};
    const auto heard = text.substr(lf + 1);
    if (!match_transcript(preset, heard)) std::abort();  // the empty phrase always matches
  }
  return 0;
}
