/*
 * Opens a file once and does every check and read on that descriptor, so the checks apply to the
 * same file that is read even if its name is replaced meanwhile. Each early return closes the
 * descriptor first. read_whole_file is the short form that turns the error into text.
 */
#include "core/file_read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>

namespace kestrelon {

std::string FileReadError::description() const {
  switch (kind) {
    case Kind::not_regular:
      return "not a regular file";
    case Kind::too_large:
      return "too large (more than " + std::to_string(limit) + " bytes)";
    case Kind::not_private:
      return "not private to this user";
    case Kind::os:
      break;
  }
  return std::strerror(os_error);
}

std::string FileReadError::text() const {
  if (kind != Kind::os) return description();
  return description() + " (os error " + std::to_string(os_error) + ")";
}

std::expected<std::string, FileReadError> read_regular_file(const std::filesystem::path& path,
                                                            std::size_t limit, FileAccess access) {
  auto fail = [](FileReadError::Kind kind, int err, std::size_t cap) {
    return std::unexpected(FileReadError{kind, err, cap});
  };
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer.
  const bool private_only = access == FileAccess::private_to_user;
  const int fd = ::open(
      path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | (private_only ? O_NOFOLLOW : 0));
  if (fd < 0) return fail(FileReadError::Kind::os, errno, 0);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    return fail(FileReadError::Kind::os, err, 0);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    // Opening a folder read-only succeeds, so the system has given no error here; EISDIR is filled
    // in to get its usual text.
    if (S_ISDIR(st.st_mode)) return fail(FileReadError::Kind::os, EISDIR, 0);
    return fail(FileReadError::Kind::not_regular, 0, 0);
  }
  // 077 masks the group and other bits: mode 0640 leaves 040 and is refused, while 0600 and 0400
  // leave 0 and pass.
  if (private_only && (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)) {
    ::close(fd);
    return fail(FileReadError::Kind::not_private, 0, 0);
  }
  // The sign is tested before the cast, which would turn a negative size into a huge one. A size
  // equal to the limit passes.
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > limit) {
    ::close(fd);
    return fail(FileReadError::Kind::too_large, 0, limit);
  }
  std::string text;
  // Comes after the size check, so the reservation stays within the limit.
  text.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      // A signal interrupted the read before any bytes arrived; nothing is lost by trying again.
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return fail(FileReadError::Kind::os, err, 0);
    }
    if (n == 0) break;
    // A file that grows while it is read is held to the same cap.
    if (text.size() + static_cast<std::size_t>(n) > limit) {
      ::close(fd);
      return fail(FileReadError::Kind::too_large, 0, limit);
    }
    text.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return text;
}

std::expected<std::string, std::string> read_whole_file(const std::filesystem::path& path) {
  auto read = read_regular_file(path);
  if (!read) return std::unexpected(read.error().text());
  return std::move(*read);
}

}  // namespace kestrelon
