/*
 * Ranks events and finds them by spoken phrase or by slot. match_transcript walks the preset's
 * callouts and weighs each hit by length and effective_priority, which falls back to the word
 * tables when the preset sets no priority. remap_preset_event goes from an event id to a slot in
 * the old preset, then from that slot to an id in the new one. Results are copies, so they outlive
 * the presets.
 */
#include "core/event_match.hpp"

#include <algorithm>
#include <array>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

constexpr std::array<std::string_view, 11> kHighIds{"ace",      "kill",     "fail",      "killed",
                                                    "clutch",   "buzzer",   "victory",   "headshot",
                                                    "betrayal", "teamwipe", "posterized"};
constexpr std::array<std::string_view, 8> kLowIds{
    "quiet", "squad", "looting", "camping", "sneaking", "inventory", "exploring", "beautiful"};

}  // namespace

Priority default_priority(std::string_view event_id) {
  if (std::find(kHighIds.begin(), kHighIds.end(), event_id) != kHighIds.end()) {
    return Priority::high;
  }
  if (std::find(kLowIds.begin(), kLowIds.end(), event_id) != kLowIds.end()) return Priority::low;
  return Priority::normal;
}

Priority effective_priority(const GamePreset& preset, std::string_view event_id) {
  const auto it = preset.events.find(std::string(event_id));
  if (it != preset.events.end() && it->second.priority) return *it->second.priority;
  return default_priority(event_id);
}

std::optional<std::string> match_transcript(const GamePreset& preset, std::string_view heard) {
  const std::string text = utf8::ascii_lower(heard);
  // Points at a key inside preset.callouts, which the const preset keeps in place for the whole
  // call; the id is copied once, on return.
  const std::string* best = nullptr;
  std::size_t best_length = 0;
  Priority best_priority = Priority::context;
  for (const auto& [event_id, phrases] : preset.callouts) {
    if (phrases.empty()) continue;
    const Priority priority = effective_priority(preset, event_id);
    for (const auto& p : phrases) {
      // Only a longer phrase, or an equally long one of a higher priority, can win.
      if (best &&
          (p.size() < best_length || (p.size() == best_length && priority <= best_priority))) {
        continue;
      }
      // The search comes after the cheap length test. An empty phrase is found in every text, even
      // an empty one, but with length 0 it loses to any real phrase that occurs.
      if (text.find(utf8::ascii_lower(p)) == std::string::npos) continue;
      best = &event_id;
      best_length = p.size();
      best_priority = priority;
    }
  }
  if (!best) return std::nullopt;
  return *best;
}

std::optional<std::string> slot_for_event(const GamePreset& preset, std::string_view event_id) {
  for (const auto& [slot, id] : preset.slots) {
    if (id == event_id) return slot;
  }
  return std::nullopt;
}

std::optional<std::string> remap_preset_event(const GamePreset& old_preset,
                                              const GamePreset& new_preset,
                                              std::string_view event_id) {
  // "custom" passes through without being looked up in either preset.
  if (event_id == "custom" || new_preset.events.contains(std::string(event_id))) {
    return std::string(event_id);
  }
  const auto slot = slot_for_event(old_preset, event_id);
  if (!slot) return std::nullopt;
  const auto it = new_preset.slots.find(*slot);
  if (it == new_preset.slots.end()) return std::nullopt;
  return it->second;
}

}  // namespace kestrelon
