// Game adapter definitions: the JSON files in each content root's `adapters` folder and
// their loading.
//
// An adapter is data: a definition names the adapter, says what kind it is, and for a
// log adapter lists candidate log files and line rules. A user's file overrides a
// built-in one with the same id.
//
// Everything here is a plain value or a function that touches only the file system;
// safe to call from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json_record.hpp"

namespace kestrelon {

// One line rule of a log adapter.
struct Rule {
  std::string pattern;
  std::string event;
  std::optional<std::string> context;
  std::optional<std::uint64_t> cooldown_ms;
  bool operator==(const Rule&) const = default;
};

// One adapter definition (the name is historical: every kind uses this record).
struct LogAdapter {
  std::string id;
  std::string name;
  std::string kind = "log";
  std::string description;
  std::optional<std::string> preset_id;
  std::vector<std::string> paths;
  std::vector<Rule> rules;
  std::string setup;
  bool operator==(const LogAdapter&) const = default;
};

template <>
struct json::Record<Rule> {
  static constexpr std::string_view name = "Rule";
  static constexpr auto fields = std::tuple{
      json::required("pattern", &Rule::pattern), json::required("event", &Rule::event),
      json::optional("context", &Rule::context), json::optional("cooldown_ms", &Rule::cooldown_ms)};
};

template <>
struct json::Record<LogAdapter> {
  static constexpr std::string_view name = "LogAdapter";
  static constexpr auto fields =
      std::tuple{json::required("id", &LogAdapter::id),
                 json::required("name", &LogAdapter::name),
                 json::defaulted("kind", &LogAdapter::kind),
                 json::defaulted("description", &LogAdapter::description),
                 json::optional("preset_id", &LogAdapter::preset_id),
                 json::defaulted("paths", &LogAdapter::paths),
                 json::defaulted("rules", &LogAdapter::rules),
                 json::defaulted("setup", &LogAdapter::setup)};
};

// The kinds that the registry knows by name.
inline constexpr std::string_view kKindLog = "log";
inline constexpr std::string_view kKindLolLive = "lol_live";
inline constexpr std::string_view kKindGsiCs2 = "gsi_cs2";
inline constexpr std::string_view kKindGsiDota2 = "gsi_dota2";

// Reads one definition document. The error is the JSON reader's text with its position.
std::expected<LogAdapter, std::string> read_adapter_definition(std::string_view text);

// The folder's entries whose extension is exactly "json", in listing order; entries
// that cannot be read are skipped.
std::vector<std::filesystem::path> list_json_files(const std::filesystem::path& folder);

// Every valid definition of one folder, in file-name byte order. A bad file is logged as
// "bad adapter file" and skipped. Never fails.
std::vector<LogAdapter> load_adapter_dir(const std::filesystem::path& folder);

// The definitions of the `adapters` folder of every root, by id; a later root, and a
// later file of one folder, replace an earlier definition with the same id.
std::map<std::string, LogAdapter> load_all_adapters(
    const std::vector<std::filesystem::path>& roots);

}  // namespace kestrelon
