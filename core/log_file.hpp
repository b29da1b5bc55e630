// The program's own log file: a file sink for spdlog that keeps the file at most
// `max_bytes` long (one older file, "name.1.ext", is kept beside it). When the file cannot
// be renamed to the older name, it is emptied and written again from its start; when it
// cannot be reopened or emptied, it is no longer written. Each is said once on standard
// error.
//
// The file is opened only as a regular file of its own name: a link in its place is not
// followed, a FIFO does not block the start, and a folder or a device is refused; the
// same holds for each reopen after a rotation. Thread-safe (spdlog's sink mutex); a
// write that fails is dropped, never thrown into the caller.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

#include <spdlog/common.h>

namespace kestrelon {

// The sink over `path`, or why the file cannot be used ("{path}: {reason}").
std::expected<spdlog::sink_ptr, std::string> open_log_file_sink(const std::filesystem::path& path,
                                                                std::size_t max_bytes);

// The name the previous file takes: "kestrelon.log" -> "kestrelon.1.log".
std::filesystem::path rotated_log_name(const std::filesystem::path& path);

}  // namespace kestrelon
