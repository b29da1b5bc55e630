// The update feed: one JSON document that names the newest release and its package per
// system, and its reader. The reader is pure (it takes outside input and is fuzzed).
//
// The feed is one JSON document:
//   {"version": "0.2.0",                      the newest release
//    "date": "2026-12-01T10:00:00Z",          optional
//    "notes": "What changed",                 optional
//    "packages": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// with one package per system ("linux-" and the machine), its signature the text of its
// ".minisig" file or the base64 of that text.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrelon {

// A newer release that the feed offers, with this system's package.
struct FoundUpdate {
  std::string version;
  std::optional<std::string> date;
  std::string notes;
  std::string url;
  std::string signature;
};

// The page's form of a found update: {"version","date","body"}.
json::Value found_update_value(const FoundUpdate& update);

// -1, 0 or 1 as version a is older, the same or newer than b; nothing when either is not
// a version (dotted numbers, with an optional "-" pre-release part that sorts before the
// release). A leading "v" is allowed.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

// The feed's release for this platform when it is newer than `current`; nothing when it
// is not newer.
std::expected<std::optional<FoundUpdate>, std::string> read_update_feed(std::string_view text,
                                                                        std::string_view current,
                                                                        std::string_view platform);

}  // namespace kestrelon
