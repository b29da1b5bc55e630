// The records of the hosted viewer queue: a poll's page of paid requests, and the report
// of one request's outcome.
//
// Thread safety: plain value types and pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

struct QueuedTrigger {
  std::string id;
  std::string display_name;
  std::string persona;
  std::string moment;
  std::string context;
  bool operator==(const QueuedTrigger&) const = default;
};

struct QueuePage {
  std::vector<QueuedTrigger> triggers;
  // The service's view of whether the channel's viewer requests are muted.
  bool muted = false;
  bool operator==(const QueuePage&) const = default;
};

struct AckReport {
  bool ok = false;  // the line was spoken
  std::string narration_text;
  double audio_seconds = 0;
  std::optional<std::string> clip_path;
  std::optional<std::string> reason;
};

json::Result<QueuePage> read_queue_page(std::string_view text);
// Compact JSON: ok, narration_text, audio_seconds (null when not finite), then clip_path
// and reason only when present.
std::string ack_body(const AckReport& report);
std::string mute_body(bool muted);

template <>
struct json::Record<QueuedTrigger> {
  static constexpr std::string_view name = "QueuedTrigger";
  static constexpr auto fields =
      std::tuple{json::required("id", &QueuedTrigger::id),
                 json::required("display_name", &QueuedTrigger::display_name),
                 json::required("persona", &QueuedTrigger::persona),
                 json::required("moment", &QueuedTrigger::moment),
                 json::defaulted("context", &QueuedTrigger::context)};
};

template <>
struct json::Record<QueuePage> {
  static constexpr std::string_view name = "QueuePage";
  static constexpr auto fields = std::tuple{json::defaulted("triggers", &QueuePage::triggers),
                                            json::defaulted("muted", &QueuePage::muted)};
};

template <>
struct json::Record<AckReport> {
  static constexpr std::string_view name = "AckReport";
  static constexpr auto fields =
      std::tuple{json::required("ok", &AckReport::ok),
                 json::required("narration_text", &AckReport::narration_text),
                 json::required("audio_seconds", &AckReport::audio_seconds),
                 json::optional_skip("clip_path", &AckReport::clip_path),
                 json::optional_skip("reason", &AckReport::reason)};
};

}  // namespace kestrelon
