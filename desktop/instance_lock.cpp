/*
 * Takes an flock on a file so that a second start can tell that the program already runs, and
 * writes the holder's pid into it. The path from instance_lock_path() goes to
 * InstanceLock::take(), which returns an object owning the open descriptor. The lock lasts while
 * that descriptor is open, so a move hands it on and the destructor gives it up.
 * instance_lock_holder() only reads the file and takes no lock.
 */
#include "desktop/instance_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <string>
#include <system_error>
#include <utility>

#include "core/module_log.hpp"
#include "shell/data_folder.hpp"

namespace kestrelon::desktop {

namespace fs = std::filesystem;

namespace {

// A pid file is a few bytes; a lock file is never read past this.
constexpr std::size_t kMaxLockText = 32;

spdlog::logger& log() {
  return module_logger("desktop");
}

// The lock's own file: opened without blocking and without following a link, and only
// when it is a regular file of ours.
int open_lock_file(const fs::path& path, int flags) {
  // O_CLOEXEC matters for the lock: a program started from here would otherwise inherit the
  // descriptor and keep the lock after this process ends.
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    // Set after close(), which may change errno itself; take() puts it into its warning.
    errno = EINVAL;
    return -1;
  }
  return fd;
}

}  // namespace

InstanceLock InstanceLock::take(const fs::path& path) {
  InstanceLock lock;
  const int fd = open_lock_file(path, O_RDWR | O_CREAT);
  if (fd < 0) {
    log().warn("single-instance lock not opened path={} error={}", path.string(),
               std::generic_category().message(errno));
    return lock;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    lock.state_ = errno == EWOULDBLOCK ? State::taken : State::unavailable;
    return lock;
  }
  // Written only once the lock is held, so a losing start leaves the holder's pid alone. The file
  // is emptied first: "99\n" over an old "12345\n" would otherwise leave "99\n45\n".
  const std::string pid = std::to_string(static_cast<long>(::getpid())) + "\n";
  // Only another start's message needs the pid: the lock holds without it.
  if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, pid.data(), pid.size(), 0);
  lock.fd_ = fd;
  lock.state_ = State::held;
  return lock;
}

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock::InstanceLock(InstanceLock&& other) noexcept
    : state_(std::exchange(other.state_, State::unavailable)), fd_(std::exchange(other.fd_, -1)) {}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    state_ = std::exchange(other.state_, State::unavailable);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

std::optional<fs::path> instance_lock_path(std::string_view app_id) {
  const std::string name = std::string(app_id) + ".lock";
  std::error_code ec;
  if (auto run = private_runtime_folder()) {
    fs::create_directory(*run, ec);
    fs::permissions(*run, fs::perms::owner_all, ec);
    // This check alone decides; errors of the two calls before it are ignored, as the folder may
    // already exist.
    if (fs::is_directory(*run, ec)) return *run / name;
  }
  if (auto data = data_dir_from_environment()) {
    fs::create_directories(*data, ec);
    if (fs::is_directory(*data, ec)) return *data / name;
  }
  return std::nullopt;
}

std::optional<long> instance_lock_holder(const fs::path& path) {
  const int fd = open_lock_file(path, O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::array<char, kMaxLockText> text{};
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  std::string_view digits(text.data(), static_cast<std::size_t>(n));
  while (!digits.empty() && (digits.back() == '\n' || digits.back() == ' '))
    digits.remove_suffix(1);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  // The whole text must be one positive number: "1234\n" gives 1234, while "12x" stops at the x
  // and gives nullopt.
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace kestrelon::desktop
