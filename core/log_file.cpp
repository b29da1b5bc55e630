#include "core/log_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>
#include <spdlog/details/log_msg.h>
#include <spdlog/sinks/base_sink.h>

#include "core/product.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

struct Opened {
  int fd = -1;
  std::size_t size = 0;
};

std::expected<Opened, std::string> open_regular(const fs::path& path) {
  // O_NONBLOCK: a FIFO without a reader fails at once instead of holding the start.
  const int fd =
      ::open(path.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) return std::unexpected(fmt::format("{}: is a link", path.string()));
    return std::unexpected(fmt::format("{}: {}", path.string(), std::strerror(err)));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::unexpected(fmt::format("{}: not a regular file", path.string()));
  }
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return Opened{fd, static_cast<std::size_t>(st.st_size)};
}

class LogFileSink final : public spdlog::sinks::base_sink<std::mutex> {
 public:
  LogFileSink(fs::path path, Opened opened, std::size_t max_bytes)
      : path_(std::move(path)), fd_(opened.fd), size_(opened.size), max_bytes_(max_bytes) {}
  ~LogFileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    spdlog::memory_buf_t formatted;
    formatter_->format(msg, formatted);
    if (fd_ >= 0 && size_ > 0 && size_ + formatted.size() > max_bytes_) rotate();
    if (fd_ < 0) return;
    const char* data = formatted.data();
    std::size_t left = formatted.size();
    while (left > 0) {
      const ssize_t n = ::write(fd_, data, left);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data += n;
      left -= static_cast<std::size_t>(n);
      size_ += static_cast<std::size_t>(n);
    }
  }
  // Each write goes to the kernel as it is made.
  void flush_() override {}

 private:
  // The file becomes the older one and a new file starts. When it cannot be renamed (the
  // older name is a folder, the folder no longer lets us), the file starts again in place
  // instead of growing past its limit; when even that fails, it is no longer written.
  // Either is said once on standard error, the one place left to say it.
  void rotate() {
    ::close(fd_);
    fd_ = -1;
    const fs::path older = rotated_log_name(path_);
    // rename() replaces whatever has the older name, a link included, without following it.
    const bool renamed = ::rename(path_.c_str(), older.c_str()) == 0;
    const int rename_err = errno;
    auto opened = open_regular(path_);
    if (!opened) {
      say(fmt::format("{}; the log file is no longer written", opened.error()));
      return;
    }
    if (!renamed) {
      if (::ftruncate(opened->fd, 0) != 0) {
        const int err = errno;
        ::close(opened->fd);
        say(fmt::format("{}: cannot be started again: {}; the log file is no longer written",
                        path_.string(), std::strerror(err)));
        return;
      }
      opened->size = 0;
      if (!told_restart_) {
        told_restart_ = true;
        say(fmt::format("{}: cannot be renamed to {}: {}; the log file starts again instead",
                        path_.string(), older.filename().string(), std::strerror(rename_err)));
      }
    }
    fd_ = opened->fd;
    size_ = opened->size;
  }

  static void say(const std::string& text) {
    std::fprintf(stderr, "%s: %s\n", kDesktopProgram.data(), text.c_str());
  }

  fs::path path_;
  int fd_;
  std::size_t size_;
  std::size_t max_bytes_;
  bool told_restart_ = false;
};

}  // namespace

fs::path rotated_log_name(const fs::path& path) {
  fs::path rotated = path;
  rotated.replace_filename(path.stem().string() + ".1" + path.extension().string());
  return rotated;
}

std::expected<spdlog::sink_ptr, std::string> open_log_file_sink(const fs::path& path,
                                                                std::size_t max_bytes) {
  auto opened = open_regular(path);
  if (!opened) return std::unexpected(opened.error());
  return std::make_shared<LogFileSink>(path, *opened, max_bytes);
}

}  // namespace kestrelon
