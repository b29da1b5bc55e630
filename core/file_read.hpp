// Reading a whole file, with the operating system's text on failure.
//
// Blocking; thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

namespace kestrelon {

// The file's bytes, or the operating system's text in the form
// "No such file or directory (os error 2)".
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrelon
