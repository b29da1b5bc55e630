// Reading a whole file that a person or another program may have put there: the file is
// opened without blocking (a FIFO or a device never hangs the reader), only a regular
// file is read, and no more than a cap that lies far above any real file of ours (a link
// to /dev/zero or a huge file cannot grow memory without bound). A file that holds a
// secret is read only when it is private: its own name (not a link), owned by this user,
// and neither group nor others may read or write it, so a file planted or exposed by
// someone else is never taken for ours.
//
// Blocking; thread-safe.
#pragma once

#include <cerrno>
#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>

namespace kestrelon {

// Far above any settings, bindings, persona or adapter file.
inline constexpr std::size_t kReadFileLimit = 4u << 20;

struct FileReadError {
  enum class Kind { os, not_regular, too_large, not_private };
  Kind kind = Kind::os;
  int os_error = 0;       // with Kind::os: the errno value
  std::size_t limit = 0;  // with Kind::too_large

  // "No such file or directory", "not a regular file", "too large (more than N bytes)",
  // "not private to this user".
  std::string description() const;
  // As description(), an operating system's text followed by " (os error N)".
  std::string text() const;
  bool missing() const { return kind == Kind::os && os_error == ENOENT; }
};

enum class FileAccess {
  any,
  // The final name is not followed when it is a link (the operating system's "Too many
  // levels of symbolic links"); a file of another user, or one with any permission bit for
  // group or others, fails with Kind::not_private.
  private_to_user,
};

// The file's bytes. A folder fails with the operating system's "Is a directory"; any
// other file that is not a regular one with Kind::not_regular.
std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit = kReadFileLimit,
                                                            FileAccess access = FileAccess::any);

// read_regular_file with its error as text(), in the form
// "No such file or directory (os error 2)".
std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path);

}  // namespace kestrelon
