// A structural check of a whisper model file before the engine reads it.
//
// The engine's loader trusts its input: a file cut short before the first weight is
// taken as an "empty model for testing" and loads without error (recognition then runs
// on uninitialised weights or stops the program on an internal assertion), and a few
// malformed records make it write past its own buffers. An interrupted download is an
// ordinary event, so the file is walked first: the header, the hyper-parameters, the
// mel filters, the vocabulary and every weight record must be complete and consistent.
// Weight data is skipped, not read, so the check costs a few hundred seeks.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <expected>
#include <filesystem>
#include <istream>
#include <string>

namespace kestrelon {

// Nothing, or the reason the file cannot be a whisper model ("model file is truncated").
std::expected<void, std::string> check_whisper_model(std::istream& in);
std::expected<void, std::string> check_whisper_model_file(const std::filesystem::path& path);

}  // namespace kestrelon
