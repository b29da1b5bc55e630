/*
 * Replaces files by writing a temporary file beside the target, flushing it and renaming it into
 * place, and clears the temporary files of writers that have exited. DurableFile carries one write
 * through create, write and commit, with fd_ as its state: at -1, abandon() has nothing to do and
 * further calls are refused. The pid that temporary_mark puts into a name is what
 * remove_stale_temporaries later reads back to tell whether the writer still runs.
 */
#include "core/durable_file.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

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
  // Staying in the target's folder lets rename() work, as it cannot cross file systems:
  // data/a.json may become data/a.json.tmp.4242.1.
  return target.parent_path() / (target.filename().string() + temporary_mark());
}

// The limit of 12 digits keeps std::stoll within range, and an empty string would make it throw.
bool all_digits(std::string_view s) {
  return !s.empty() && s.size() <= 12 &&
         s.find_first_not_of("0123456789") == std::string_view::npos;
}

// The writer's pid of each mark ".tmp.<pid>.<n>" in the name, ended by the name's end or
// a dot.
std::vector<pid_t> marked_pids(std::string_view name) {
  std::vector<pid_t> pids;
  constexpr std::string_view kMark = ".tmp.";
  // Searching on from at + 1 finds a second mark in the same name: c.tmp.77.7.tmp.wav.tmp.77.8
  // gives 77 twice, while the middle .tmp.wav fails the digit test.
  for (std::size_t at = name.find(kMark); at != std::string_view::npos;
       at = name.find(kMark, at + 1)) {
    const std::size_t pid_start = at + kMark.size();
    const std::size_t pid_end = name.find('.', pid_start);
    if (pid_end == std::string_view::npos) continue;
    std::size_t n_end = name.find('.', pid_end + 1);
    if (n_end == std::string_view::npos) n_end = name.size();
    const std::string_view pid = name.substr(pid_start, pid_end - pid_start);
    if (!all_digits(pid) || !all_digits(name.substr(pid_end + 1, n_end - pid_end - 1))) continue;
    const long long value = std::stoll(std::string(pid));
    // kill() takes zero and negative numbers as process groups, and a value above the limit would
    // change in the cast to pid_t.
    if (value > 0 && value <= std::numeric_limits<pid_t>::max())
      pids.push_back(static_cast<pid_t>(value));
  }
  return pids;
}

// Signal 0 sends nothing and only checks that the pid exists. An error other than ESRCH counts as
// running, such as EPERM for another user's process, so the file is kept.
bool process_gone(pid_t pid) {
  return pid != ::getpid() && ::kill(pid, 0) != 0 && errno == ESRCH;
}

}  // namespace

std::string temporary_mark() {
  static std::atomic<unsigned long> counter{0};
  const unsigned long n = counter.fetch_add(1, std::memory_order_relaxed);
  return fmt::format(".tmp.{}.{}", ::getpid(), n);
}

std::size_t remove_stale_temporaries(const fs::path& folder, int depth) {
  // Bounded: the data folder is ours, but nothing here may walk for ever.
  constexpr std::size_t kMaxEntries = 100000;
  std::size_t removed = 0, seen = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(folder, fs::directory_options::skip_permission_denied, ec);
  // A missing folder sets ec at once and gives 0; an error during the walk ends it with the count
  // so far.
  for (; !ec && it != fs::recursive_directory_iterator() && seen < kMaxEntries;
       it.increment(ec), ++seen) {
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    if (entry.is_directory(type_ec) && !entry.is_symlink(type_ec)) {
      // Entries directly in the folder have depth 0. With a limit of 3, a/b/c is still entered, at
      // 2, but a/b/c/d, at 3, is not.
      if (it.depth() >= depth) it.disable_recursion_pending();
      continue;
    }
    if (!entry.is_regular_file(type_ec) || entry.is_symlink(type_ec)) continue;
    const std::string name = entry.path().filename().string();
    for (const pid_t pid : marked_pids(name)) {
      if (!process_gone(pid)) continue;
      std::error_code remove_ec;
      if (fs::remove(entry.path(), remove_ec)) ++removed;
      break;
    }
  }
  return removed;
}

DurableFile::DurableFile(fs::path target, fs::path tmp, int fd)
    : target_(std::move(target)), tmp_(std::move(tmp)), fd_(fd) {}

// The source is left with -1, so its destructor neither closes the descriptor nor removes the file
// now owned here.
DurableFile::DurableFile(DurableFile&& other) noexcept
    : target_(std::move(other.target_)),
      tmp_(std::move(other.tmp_)),
      fd_(std::exchange(other.fd_, -1)) {}

DurableFile& DurableFile::operator=(DurableFile&& other) noexcept {
  if (this != &other) {
    // The unfinished file held so far must go before tmp_ is overwritten and its name is lost.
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

// Closes and removes an uncommitted file; a second call does nothing. Callers save errno first,
// because close() and unlink() may change it.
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
    // write() may take fewer bytes than asked: if 4 of 10 go, the next turn sends the other 6 from
    // offset 4.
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
  // The content must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete data.
  if (::fsync(fd_) != 0) {
    const int err = errno;
    abandon();
    return std::unexpected(step_error("flush", tmp_, err));
  }
  // Given up before close(), so the descriptor cannot be closed twice; from here abandon() does
  // nothing, and the close and rename failures remove the temporary file themselves.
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
  // A bare name such as a.json has an empty parent path and lies in the working folder.
  if (folder.empty()) folder = ".";
  // The new content is already in place here, so an error concerns only whether the rename
  // survives a crash.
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
