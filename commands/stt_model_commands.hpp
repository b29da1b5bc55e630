// The local speech model's commands: whether the model file is there, its download with
// progress events to the page, and its deletion. After a download or a deletion the
// providers are rebuilt, so the local transcriber comes and goes without a restart.
// local_stt_info and delete_stt_model run on the main thread; download_stt_model is a
// task, and only one download of a model file runs at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "core/json_record.hpp"

namespace kestrelon::commands {

inline constexpr std::uint64_t kModelApproxBytes = 148000000;

// The reply of local_stt_info.
struct LocalSttInfo {
  bool available = true;
  bool model_present = false;
  std::string model_file;
  // Absent without a data folder.
  std::optional<std::string> model_path;
  std::uint64_t approx_bytes = kModelApproxBytes;
};

// The model file counts as there when its metadata can be read and it is neither a
// folder nor a link: any regular file, even an empty or partial one.
bool model_present(const std::filesystem::path& model);

Reply local_stt_info(AppState& state, const Args& args);
// Replies the model file's path; "no data dir" without a data folder, "download already
// running" while another download of it runs, else the download's error.
boost::asio::awaitable<Reply> download_stt_model(std::shared_ptr<AppState> state, Args args);
// Removes the model file (the part file of a download is left alone). Null.
Reply delete_stt_model(AppState& state, const Args& args);

}  // namespace kestrelon::commands

namespace kestrelon {
template <>
struct json::Record<commands::LocalSttInfo> {
  static constexpr std::string_view name = "LocalSttInfo";
  static constexpr auto fields =
      std::tuple{json::required("available", &commands::LocalSttInfo::available),
                 json::required("model_present", &commands::LocalSttInfo::model_present),
                 json::required("model_file", &commands::LocalSttInfo::model_file),
                 json::optional("model_path", &commands::LocalSttInfo::model_path),
                 json::required("approx_bytes", &commands::LocalSttInfo::approx_bytes)};
};
}  // namespace kestrelon
