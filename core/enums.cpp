/*
 * Finds enumeration members by name and words the error for an unknown name. The lookups go
 * through json::enum_from_name, and the error texts share one helper that is given the matching
 * name table from the header.
 */
#include "core/enums.hpp"

#include "core/json_record.hpp"

namespace kestrelon {

std::optional<Priority> priority_from_name(std::string_view name) {
  return json::enum_from_name<Priority>(name);
}
std::optional<TriggerSource> trigger_source_from_name(std::string_view name) {
  return json::enum_from_name<TriggerSource>(name);
}
std::optional<Vibe> vibe_from_name(std::string_view name) {
  return json::enum_from_name<Vibe>(name);
}
std::optional<Situation> situation_from_name(std::string_view name) {
  return json::enum_from_name<Situation>(name);
}
std::optional<KeyKind> key_kind_from_name(std::string_view name) {
  return json::enum_from_name<KeyKind>(name);
}

namespace {
// The span takes tables of different lengths, 5 priorities as well as 7 key kinds.
std::string unknown(std::string_view name, std::span<const std::string_view> names) {
  return "unknown variant `" + std::string(name) + "`, expected " + json::expected_names(names);
}
}  // namespace

std::string unknown_priority_text(std::string_view name) {
  return unknown(name, kPriorityNames);
}
std::string unknown_trigger_source_text(std::string_view name) {
  return unknown(name, kTriggerSourceNames);
}
std::string unknown_key_kind_text(std::string_view name) {
  return unknown(name, kKeyKindNames);
}

}  // namespace kestrelon
