// What outside programs send to the local HTTP API: a moment to queue (TriggerParams,
// from the JSON body or the query string of /trigger), a sentence the streamer said
// (TranscriptBody) and how long to mute (MuteBody).
//
// Plain value types and pure functions; safe to use from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

struct TriggerParams {
  // The handler takes "custom" when absent.
  std::optional<std::string> event;
  // The moment's own words; a "custom" moment needs them.
  std::optional<std::string> context;
  // When absent the event's effective priority in the active preset applies.
  std::optional<Priority> priority;
  // When absent the handler takes `webhook`.
  std::optional<TriggerSource> source;
  bool operator==(const TriggerParams&) const = default;
};

struct TranscriptBody {
  std::string text;
  bool operator==(const TranscriptBody&) const = default;
};

struct MuteBody {
  std::uint64_t seconds = 60;
  bool operator==(const MuteBody&) const = default;
};

template <>
struct json::Record<TriggerParams> {
  static constexpr std::string_view name = "TriggerParams";
  static constexpr auto fields = std::tuple{json::optional("event", &TriggerParams::event),
                                            json::optional("context", &TriggerParams::context),
                                            json::optional("priority", &TriggerParams::priority),
                                            json::optional("source", &TriggerParams::source)};
};

template <>
struct json::Record<TranscriptBody> {
  static constexpr std::string_view name = "TranscriptBody";
  static constexpr auto fields = std::tuple{json::required("text", &TranscriptBody::text)};
};

template <>
struct json::Record<MuteBody> {
  static constexpr std::string_view name = "MuteBody";
  static constexpr auto fields = std::tuple{json::defaulted("seconds", &MuteBody::seconds)};
};

// JSON bodies: one object (or the array of its values in declared order), only white
// space after it.
json::Result<TriggerParams> read_trigger_body(std::string_view text);
json::Result<TranscriptBody> read_transcript_body(std::string_view text);
json::Result<MuteBody> read_mute_body(std::string_view text);

// The query string of GET /trigger, without the leading "?": URL-decoded texts, a known
// parameter named twice refused, other parameters ignored.
json::Result<TriggerParams> read_trigger_query(std::string_view query);

// Decodes one form-encoded component: "+" is a space, "%hh" a byte; a "%" not followed
// by two hexadecimal digits stays as it is, and invalid UTF-8 becomes U+FFFD.
std::string url_decode(std::string_view text);

}  // namespace kestrelon
