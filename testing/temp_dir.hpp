// A private temporary folder for one test, removed with everything in it when the
// object goes away. Not thread-safe; one owner.
#pragma once

#include <filesystem>
#include <string_view>

namespace kestrelon::testing {

class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "kestrelon-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Writes bytes to a file, creating its parent folders.
void write_file(const std::filesystem::path& path, std::string_view bytes);
// The same, then readable and writable by its owner only (as the program takes a token
// file).
void write_private_file(const std::filesystem::path& path, std::string_view bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace kestrelon::testing
