/*
 * Turns the JSON files of a folder into adapter definitions and merges the folders of several
 * roots into one map by id. A path is listed, sorted, read with a UTF-8 check and parsed; an error
 * from reading or parsing travels as text to the loading loop, which logs it and goes on with the
 * next file. The merge depends on the order of roots and files, since a later entry replaces an
 * earlier one.
 */
#include "integrations/games/adapter_defs.hpp"

#include <algorithm>
#include <system_error>

#include <spdlog/spdlog.h>

#include "core/file_read.hpp"
#include "core/json.hpp"
#include "core/list_files.hpp"
#include "core/module_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

std::expected<LogAdapter, std::string> read_adapter_definition(std::string_view text) {
  auto read = json::from_text<LogAdapter>(text);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

std::vector<fs::path> list_json_files(const fs::path& folder) {
  // ".json" alone is a name without an extension, as path::extension() has it.
  const auto json_file = [](const fs::directory_entry& entry) {
    return entry.path().extension().native() == ".json";
  };
  return list_files(folder, json_file).paths;
}

namespace {

std::expected<std::string, std::string> read_whole(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return text;
  if (!json::is_valid_utf8(*text))
    return std::unexpected(std::string("stream did not contain valid UTF-8"));
  return text;
}

}  // namespace

std::vector<LogAdapter> load_adapter_dir(const fs::path& folder) {
  std::vector<fs::path> files = list_json_files(folder);
  // The sort decides which of two files with one id wins, whatever order the listing had.
  std::sort(files.begin(), files.end());
  std::vector<LogAdapter> out;
  for (const fs::path& path : files) {
    auto text = read_whole(path);
    std::expected<LogAdapter, std::string> def =
        text ? read_adapter_definition(*text) : std::unexpected(text.error());
    if (!def) {
      module_logger("kestrelon_api::adapters")
          .warn("bad adapter file path={} error={}", path.string(), def.error());
      continue;
    }
    out.push_back(std::move(*def));
  }
  return out;
}

std::map<std::string, LogAdapter> load_all_adapters(const std::vector<fs::path>& roots) {
  std::map<std::string, LogAdapter> out;
  for (const fs::path& root : roots) {
    for (LogAdapter& def : load_adapter_dir(root / "adapters")) {
      // Copied, not moved out, so that the stored definition keeps its own id beside the map key.
      std::string id = def.id;
      out.insert_or_assign(std::move(id), std::move(def));
    }
  }
  return out;
}

}  // namespace kestrelon
