// One line of the activity feed: what the session, the persona files, the adapters and a
// few commands tell the user. Entries are only ever written (the page event, the
// recent-activity reply, the event stream), never read back.
//
// Plain value types; the functions are safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.hpp"

namespace kestrelon {

enum class ActivityKind : std::uint8_t {
  status = 0,
  trigger = 1,
  writing = 2,
  line = 3,
  speaking = 4,
  spoke = 5,
  skipped = 6,
  stinger = 7,
  error = 8,
  config = 9,
  heard = 10,
  clip = 11,
};

inline constexpr std::array<std::string_view, 12> kActivityKindNames{
    "status",  "trigger", "writing", "line",   "speaking", "spoke",
    "skipped", "stinger", "error",   "config", "heard",    "clip"};

// The latencies of a line in milliseconds: to the first written text, to the first
// audio, to the end of playback. An entry for heard speech uses ttft_ms alone.
struct LineTiming {
  std::optional<std::uint32_t> ttft_ms;
  std::optional<std::uint32_t> ttfa_ms;
  std::optional<std::uint32_t> total_ms;
  bool operator==(const LineTiming&) const = default;
};

struct ActivityEntry {
  // A random version 4 UUID, new for every entry; clips and the page refer to it.
  std::string id;
  // Wall-clock milliseconds since 1970-01-01 00:00 UTC.
  std::uint64_t at_ms = 0;
  ActivityKind kind = ActivityKind::status;
  std::string message;
  // The written line without delivery tags; the page shows it in place of the message.
  std::optional<std::string> caption;
  std::optional<std::string> event;
  std::optional<std::string> persona_id;
  std::optional<LineTiming> timing;
  // The viewer who paid for the line, and the id of that request.
  std::optional<std::string> requested_by;
  std::optional<std::string> request_id;
  // A file that the entry reports (the saved clip).
  std::optional<std::string> path;
  bool operator==(const ActivityEntry&) const = default;
};

template <>
struct json::Enum<ActivityKind> {
  static constexpr std::string_view name = "ActivityKind";
  static constexpr const auto& names = kActivityKindNames;
};

template <>
struct json::Record<LineTiming> {
  static constexpr std::string_view name = "LineTiming";
  static constexpr auto fields = std::tuple{json::optional("ttft_ms", &LineTiming::ttft_ms),
                                            json::optional("ttfa_ms", &LineTiming::ttfa_ms),
                                            json::optional("total_ms", &LineTiming::total_ms)};
};

template <>
struct json::Record<ActivityEntry> {
  static constexpr std::string_view name = "ActivityEntry";
  static constexpr auto fields =
      std::tuple{json::required("id", &ActivityEntry::id),
                 json::required("at_ms", &ActivityEntry::at_ms),
                 json::required("kind", &ActivityEntry::kind),
                 json::required("message", &ActivityEntry::message),
                 json::optional_skip("caption", &ActivityEntry::caption),
                 json::optional_skip("event", &ActivityEntry::event),
                 json::optional_skip("persona_id", &ActivityEntry::persona_id),
                 json::optional_skip("timing", &ActivityEntry::timing),
                 json::optional_skip("requested_by", &ActivityEntry::requested_by),
                 json::optional_skip("request_id", &ActivityEntry::request_id),
                 json::optional_skip("path", &ActivityEntry::path)};
};

constexpr std::string_view activity_kind_name(ActivityKind k) {
  return kActivityKindNames[static_cast<std::size_t>(k)];
}

// A new entry of the kind with the message: a fresh id, the wall clock's time, and no
// optional field.
ActivityEntry activity_entry_new(ActivityKind kind, std::string message);
ActivityEntry activity_entry_from_str(ActivityKind kind, std::string_view message);
// The entry with its persona_id set, replacing any earlier one.
ActivityEntry with_persona_id(ActivityEntry entry, std::string_view persona_id);

// Compact JSON: the four fixed keys, then each optional one only when present.
std::string serialize_activity_entry(const ActivityEntry& entry);

}  // namespace kestrelon
