// Rules over a preset's event tables: the built-in priority of an event id, the matching
// of a heard sentence to an event by its callout phrases, the slot of an event, and the
// carrying of an event id from one preset to another.
//
// Pure functions; every comparison of ids, names and phrases is byte-exact.
//
// Thread safety: pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/content.hpp"
#include "core/enums.hpp"

namespace kestrelon {

// high, low or normal from the built-in word table; never context or urgent.
Priority default_priority(std::string_view event_id);

// The preset's priority for the event when it gives one, else default_priority.
Priority effective_priority(const GamePreset& preset, std::string_view event_id);

// The event whose callout phrase occurs in what the streamer said (ASCII case folded):
// the longest phrase wins, then the higher effective priority, then the lowest event id.
std::optional<std::string> match_transcript(const GamePreset& preset, std::string_view heard);

// The first slot (in slot-name order) that names the event.
std::optional<std::string> slot_for_event(const GamePreset& preset, std::string_view event_id);

// The event a binding should name after a switch from old_preset to new_preset; nothing
// when it cannot be carried over (the binding then keeps its event).
std::optional<std::string> remap_preset_event(const GamePreset& old_preset,
                                              const GamePreset& new_preset,
                                              std::string_view event_id);

}  // namespace kestrelon
