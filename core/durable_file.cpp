#include "core/durable_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

std::string step_error(std::string_view step, const fs::path& path, int err) {
  return fmt::format("cannot {} {}: {}", step, path.filename().string(),
                     std::generic_category().message(err));
}

// A name of this process and call of its own, so that two writers of one target never
// share a temporary file and a leftover of an earlier run is never reused.
fs::path temporary_name(const fs::path& target) {
  static std::atomic<unsigned long> counter{0};
  const unsigned long n = counter.fetch_add(1, std::memory_order_relaxed);
  return target.parent_path() /
         fmt::format("{}.tmp.{}.{}", target.filename().string(), ::getpid(), n);
}

}  // namespace

DurableFile::DurableFile(fs::path target, fs::path tmp, int fd)
    : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}

DurableFile::DurableFile(DurableFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    abandon();
    target_ = std::move(other.target_);
    tmp_ = std::move(other.tmp_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DurableFile::~DurableFile() {
  abandon();
}

void DurableFile::abandon() noexcept {
  if (fd_ < 0) return;
  ::close(fd_);
  fd_ = -1;
  ::unlink(tmp_.c_str());
}

std::expected<DurableFile, std::string> DurableFile::create(const fs::path& path, mode_t mode) {
  if (path.filename().empty()) return std::unexpected("cannot write a file without a name");
  fs::path tmp = temporary_name(path);
  // O_EXCL: never write through a file or link that someone else put there.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode);
  if (fd < 0) return std::unexpected(step_error("create", tmp, errno));
  return DurableFile(path, std::move(tmp), fd);
}

std::expected<void, std::string> DurableFile::write(std::string_view bytes) {
  if (fd_ < 0) return std::unexpected("the file is already closed");
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      abandon();
      return std::unexpected(step_error("write", tmp_, err));
    }
    done += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::string> DurableFile::commit() {
  if (fd_ < 0) return std::unexpected("the file is already closed");
  if (::fsync(fd_) != 0) {
    const int err = errno;
    abandon();
    return std::unexpected(step_error("flush", tmp_, err));
  }
  const int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(step_error("close", tmp_, err));
  }
  if (::rename(tmp_.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp_.c_str());
    return std::unexpected(step_error("replace", target_, err));
  }
  fs::path folder = target_.parent_path();
  if (folder.empty()) folder = ".";
  return sync_folder(folder);
}

std::expected<void, std::string> sync_folder(const fs::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(step_error("open folder", folder, errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot flush a folder; the rename has happened all the same.
  if (rc != 0 && err != EINVAL && err != EROFS) {
    return std::unexpected(step_error("flush folder", folder, err));
  }
  return {};
}

std::expected<void, std::string> write_file_durable(const fs::path& path, std::string_view bytes,
                                                    mode_t mode) {
  auto file = DurableFile::create(path, mode);
  if (!file) return std::unexpected(file.error());
  if (auto w = file->write(bytes); !w) return w;
  return file->commit();
}

}  // namespace kestrelon
