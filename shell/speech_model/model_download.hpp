// Downloading the local speech model: GET the model's address (redirects followed to
// https only), the body streamed into a part file beside the model file, and the part
// file moved over the model file only once it is whole, has the published checksum and
// loads as a model. Progress goes to a sink at most every 200 ms, after a piece of the
// body was written, and once more at the end with `done` set.
//
// A failed download removes its part file and leaves the model file as it was.
//
// Thread safety: the download runs as one task on the caller's executor; its file work (writing,
// hashing, the load check, the rename) runs on the blocking pool, one step at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json_record.hpp"
#include "shell/speech_model/model_source.hpp"

namespace kestrelon {

class BlockingPool;

// The payload of the "stt_model_progress" event.
struct ModelProgress {
  // Body bytes written to the part file so far.
  std::uint64_t received = 0;
  // The body length the reply announced.
  std::optional<std::uint64_t> total;
  // Only in the last event of a download.
  bool done = false;
  std::optional<std::string> error;
  bool operator==(const ModelProgress&) const = default;
};

template <>
struct json::Record<ModelProgress> {
  static constexpr std::string_view name = "ModelProgress";
  static constexpr auto fields = std::tuple{json::required("received", &ModelProgress::received),
                                            json::optional("total", &ModelProgress::total),
                                            json::required("done", &ModelProgress::done),
                                            json::optional("error", &ModelProgress::error)};
};

using ProgressSink = std::function<void(const ModelProgress&)>;

inline constexpr std::chrono::milliseconds kProgressInterval{200};

// The part file of a model file: its name followed by ".part".
std::filesystem::path model_part_path(const std::filesystem::path& model);

// Downloads `source` to `model`. Nothing on success, else the error text, which the last
// progress event carries too. Every failure sends that one last event (received 0,
// total none, done, the error).
boost::asio::awaitable<std::expected<void, std::string>> download_model_file(
    const ModelSource& source, std::filesystem::path model, BlockingPool& pool,
    ProgressSink progress);

// The lower-case hexadecimal SHA-1 of the bytes.
std::string sha1_hex(std::string_view bytes);

}  // namespace kestrelon
