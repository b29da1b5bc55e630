/*
 * Creates activity entries and turns them into JSON text. Both creating functions end in
 * activity_entry_new, which sets the id, time, kind and message; with_persona_id changes its own
 * copy and returns it.
 */
#include "core/activity.hpp"

#include <chrono>

#include "core/uuid.hpp"

namespace kestrelon {

namespace {

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count();
  // A system clock set before 1970 gives a negative count, which the cast would wrap to a huge
  // time; it becomes 0.
  return ms > 0 ? static_cast<std::uint64_t>(ms) : 0;
}

}  // namespace

ActivityEntry activity_entry_new(ActivityKind kind, std::string message) {
  ActivityEntry entry;
  entry.id = uuid_v4_text();
  entry.at_ms = wall_clock_ms();
  entry.kind = kind;
  entry.message = std::move(message);
  return entry;
}

ActivityEntry activity_entry_from_str(ActivityKind kind, std::string_view message) {
  return activity_entry_new(kind, std::string(message));
}

ActivityEntry with_persona_id(ActivityEntry entry, std::string_view persona_id) {
  entry.persona_id = std::string(persona_id);
  return entry;
}

std::string serialize_activity_entry(const ActivityEntry& entry) {
  return json::to_text(entry);
}

}  // namespace kestrelon
