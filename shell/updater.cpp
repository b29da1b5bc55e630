/*
 * Checks a feed for a newer release, downloads and verifies its package, and swaps it in for the
 * program's folder. check_for_update records what it found in the shared Updater, and
 * install_update accepts just that version, so a successful check has to come first. The install
 * runs in a fixed order: take the one install slot, parse key and signature, download into memory
 * while reporting progress, verify, then unpack and swap on the blocking pool. The Updater's mutex
 * guards the found release and the slot, and cleanup hangs on destructors, so an early return
 * needs no cleanup of its own.
 */
#include "shell/updater.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/durable_file.hpp"
#include "shell/minisign.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The limit is 1 MiB, 1048576 bytes; a feed above it fails the check instead of filling memory.
constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
// Progress reaches the page at most this often; the bytes in between add up.
constexpr auto kProgressEvery = 100ms;
constexpr std::string_view kProgramFile = "kestrelon-desktop";

spdlog::logger& log() {
  return shell_log();
}

// Whole seconds read as seconds and the rest as milliseconds, so nothing is rounded: 30000 ms
// gives "30 s", 1500 ms gives "1500 ms".
std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// The result is a view into `s`, so the caller's text must outlive it.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
    s.remove_suffix(1);
  return s;
}

// The body of a reply, at most `limit` bytes.
asio::awaitable<net::NetResult<std::string>> read_body(net::Response& response, std::size_t limit,
                                                       std::string_view what) {
  std::string body;
  for (;;) {
    // A piece has three outcomes: an outer error is a failed read, an empty inner value is the end
    // of the body, and otherwise it holds bytes.
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return body;
    body += **piece;
    // The test follows the append, so the body can pass the limit by at most one piece before the
    // read is given up.
    if (body.size() > limit)
      co_return std::unexpected(std::string(what) + " is larger than " + std::to_string(limit) +
                                " bytes");
  }
}

// Ends the install slot when the install ends, however it ends.
struct InstallSlot {
  // Make one only after begin_install() returned true: the destructor frees the slot without
  // asking who took it, so a refused second install would otherwise end the first one's claim. The
  // pointer does not own; the coroutine's shared_ptr parameter outlives it.
  Updater* updater;
  ~InstallSlot() { updater->end_install(); }
};

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

// Everything of an install that is left behind when it fails.
struct WorkFolder {
  // After a successful swap this folder holds the old release, so the same destructor that clears
  // a failed install also removes the replaced program. A failed removal is only logged, as the
  // outcome of the install is settled by then.
  fs::path path;
  ~WorkFolder() {
    if (path.empty()) return;
    std::error_code ec;
    // The old release may sit in it read-only (as a packager may leave it).
    fs::remove_all(path, ec);
    if (ec)
      log().warn("update work folder not removed path={} error={}", path.string(), ec.message());
  }
};

std::expected<void, std::string> sync_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
  // The whole file system: every unpacked file is on the disk before the swap.
  const int r = ::syncfs(fd);
  // Saved before close(), which may overwrite errno.
  const int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected("cannot flush " + dir.string() + ": " + errno_text(e));
  return {};
}

}  // namespace

fs::path updatable_folder(const fs::path& program_dir) {
  std::error_code ec;
  // The error_code overload turns a missing or unreadable marker into false instead of an
  // exception. An empty result means "do not replace"; install_package asks the same question of
  // an unpacked package, so an installed release can be updated again.
  if (program_dir.empty() || !fs::is_regular_file(program_dir / kReleaseMarker, ec)) return {};
  return program_dir;
}

// Settled when the program is compiled, so it names the machine the build is for.
std::string_view update_machine() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

// Builds the event twice, as a JSON object and as its finished text, and hands both over together.
// The two must say the same, so a changed field has to be changed in both.
json::Written update_progress_value(const UpdateProgress& progress) {
  json::Object out;
  json::Object data;
  std::string text;
  switch (progress.kind) {
    case UpdateProgress::Kind::started:
      out.set("event", "Started");
      data.set("contentLength",
               progress.content_length ? json::Value(*progress.content_length) : json::Value());
      // The text is written before `data` is moved into `out`; after the move there would be
      // nothing left to write.
      text = R"({"event":"Started","data":)" + json::write(data) + "}";
      out.set("data", std::move(data));
      break;
    case UpdateProgress::Kind::progress:
      out.set("event", "Progress");
      data.set("chunkLength", progress.chunk_length);
      text = R"({"event":"Progress","data":)" + json::write(data) + "}";
      out.set("data", std::move(data));
      break;
    case UpdateProgress::Kind::finished:
      out.set("event", "Finished");
      text = R"({"event":"Finished"})";
      break;
  }
  return json::Written::with_text(std::move(out), std::move(text));
}

Updater::Updater(UpdaterOptions options)
    : options_(std::move(options)), download_client_([&] {
        // Only the idle limit is set here, not a total one: a large package may take long as long
        // as bytes keep coming. The lambda reads options_, so that member has to be initialised
        // before download_client_.
        net::ClientOptions o;
        o.idle = options_.download_idle;
        o.extra_ca_pem = options_.extra_ca_pem;
        return o;
      }()) {}

// Returns a copy made under the lock, so a check that ends meanwhile cannot change what the caller
// is reading.
std::optional<FoundUpdate> Updater::last_found() const {
  std::lock_guard lock(mutex_);
  return last_found_;
}

void Updater::set_last_found(std::optional<FoundUpdate> found) {
  std::lock_guard lock(mutex_);
  last_found_ = std::move(found);
}

// Test and set happen under one lock, so of two installs starting together exactly one gets true.
// Each true must be paired with one end_install(), which InstallSlot does.
bool Updater::begin_install() {
  std::lock_guard lock(mutex_);
  if (installing_) return false;
  installing_ = true;
  return true;
}

void Updater::end_install() {
  std::lock_guard lock(mutex_);
  installing_ = false;
}

asio::awaitable<UpdateCheckResult> check_for_update(std::shared_ptr<Updater> updater,
                                                    std::chrono::milliseconds timeout) {
  const UpdaterOptions& options = updater->options();
  net::ClientOptions client_options;
  // The same value bounds the whole check and each silence in it.
  client_options.timeout = timeout;
  client_options.idle = timeout;
  client_options.extra_ca_pem = options.extra_ca_pem;
  const net::HttpClient client(client_options);
  net::Request request;
  request.url = options.feed_url;
  request.headers.push_back({"Accept", "application/json"});
  const auto start = Clock::now();
  // Whether it was a time-out is judged by the clock and not by the client's error text: any
  // failure at or past `timeout` reads as one.
  auto failed = [&](const std::string& error) {
    if (Clock::now() - start >= timeout)
      return "the update check timed out after " + seconds_text(timeout);
    return "the update check failed: " + error;
  };
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(failed(sent.error()));
  const std::uint16_t status = (*sent)->status();
  if (status == 404)
    co_return std::unexpected("the update feed was not found at " + options.feed_url +
                              " (HTTP 404 Not Found)");
  if (status != 200)
    co_return std::unexpected("the update feed answered HTTP " + std::to_string(status));
  auto body = co_await read_body(**sent, kMaxFeedBytes, "the update feed");
  if (!body) co_return std::unexpected(failed(body.error()));
  auto found = read_update_feed(*body, options.current_version, options.platform);
  if (!found) co_return std::unexpected(found.error());
  // An empty result is stored too, so a check that finds nothing newer withdraws an earlier find.
  // A failed check returns before this line and leaves the earlier find in place.
  updater->set_last_found(*found);
  if (*found) {
    log().info("update found version={} current={}", (*found)->version, options.current_version);
  } else {
    log().info("no newer release current={}", options.current_version);
  }
  co_return *found;
}

asio::awaitable<std::expected<void, std::string>> install_update(std::shared_ptr<Updater> updater,
                                                                 std::string version,
                                                                 UpdateProgressFn on_progress) {
  if (!updater->begin_install())
    co_return std::unexpected(std::string("an update is already being installed"));
  InstallSlot slot{updater.get()};
  const UpdaterOptions& options = updater->options();
  // A copy: a check running during the download can replace the stored release without changing
  // the address or signature used here.
  const std::optional<FoundUpdate> found = updater->last_found();
  // The caller names the version it agreed to; if a later check found another one, the install is
  // refused instead of fetching something else.
  if (!found || found->version != version)
    co_return std::unexpected("no release " + version + " was found: check for updates first");
  // Key and signature are parsed before the request, so a malformed one fails without a download.
  auto key = decode_minisign_public_key(options.public_key);
  if (!key) co_return std::unexpected("cannot verify updates: " + key.error());
  auto signature = parse_minisign_signature(found->signature);
  if (!signature) co_return std::unexpected(signature.error());
  auto emit = [&](const UpdateProgress& p) {
    if (on_progress) on_progress(p);
  };

  net::Request request;
  request.url = found->url;
  // Counts from the last arrived bytes, not from the start, so a slow but steady download does not
  // time out. The start value covers the wait for the reply's head.
  auto last_data = Clock::now();
  auto failed = [&](const std::string& error) {
    if (Clock::now() - last_data >= options.download_idle)
      return "the update download timed out: nothing arrived for " +
             seconds_text(options.download_idle);
    return "the update download failed: " + error;
  };
  auto sent = co_await updater->download_client().send(std::move(request));
  if (!sent) co_return std::unexpected(failed(sent.error()));
  net::Response& response = **sent;
  if (response.status() != 200)
    co_return std::unexpected("the update package answered HTTP " +
                              std::to_string(response.status()));
  std::optional<std::uint64_t> length;
  if (const std::string header(trimmed(response.header("Content-Length"))); !header.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
    // The whole header must be a number: "120" gives 120, while "120x" leaves the length unknown
    // and the download goes on without one.
    if (ec == std::errc() && end == header.data() + header.size()) length = n;
  }
  // Refuses a too large package before any of its body is read. The test in the loop is still
  // needed, as the length may be absent or differ from what arrives.
  if (length && *length > options.max_package_bytes)
    co_return std::unexpected("the update package is larger than " +
                              std::to_string(options.max_package_bytes) + " bytes");
  emit({UpdateProgress::Kind::started, length, 0});

  std::string package;
  std::uint64_t pending = 0;
  auto last_emit = Clock::now();
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(failed(piece.error()));
    if (!*piece) break;
    // Moved forward for each piece, since failed() measures the silence from here.
    last_data = Clock::now();
    package += **piece;
    if (package.size() > options.max_package_bytes)
      co_return std::unexpected("the update package is larger than " +
                                std::to_string(options.max_package_bytes) + " bytes");
    pending += (*piece)->size();
    // With pieces at 40, 90 and 130 ms after the last event, the first two only add to `pending`,
    // and the third sends the sum of all three.
    if (last_data - last_emit >= kProgressEvery) {
      emit({UpdateProgress::Kind::progress, std::nullopt, pending});
      pending = 0;
      last_emit = last_data;
    }
  }
  // A connection that ends early can look like a normal end of the body. This comes before the
  // finish event, so a short download is not reported as finished.
  if (length && package.size() != *length)
    co_return std::unexpected("the update download failed: " + std::to_string(package.size()) +
                              " of " + std::to_string(*length) + " bytes arrived");
  // Sends what the interval held back, so the progress events add up to the package's size.
  if (pending > 0) emit({UpdateProgress::Kind::progress, std::nullopt, pending});
  // The event means that the bytes have arrived; checking and installing still follow and can
  // fail.
  emit({UpdateProgress::Kind::finished, std::nullopt, 0});

  // Nothing of the package is written where it could run before its signature holds.
  if (auto verified = minisign_verify(*key, *signature, package); !verified) {
    log().warn("update refused version={} error={}", version, verified.error());
    co_return std::unexpected(verified.error());
  }
  log().info("update verified version={} bytes={}", version, package.size());

  // An empty folder means this copy must not replace itself. The answer is an error even when the
  // package was saved, because nothing was installed.
  if (options.install_dir.empty()) {
    std::string kept;
    if (!options.downloads_dir.empty() && options.blocking) {
      const fs::path path =
          options.downloads_dir / ("kestrelon-" + version + "-" + options.platform + ".tar");
      // The lambda's references point into the coroutine's frame, which stays alive while it waits
      // for the pool.
      auto saved = co_await options.blocking->run([&path, &package]() {
        std::error_code ec;
        fs::create_directories(path.parent_path(), ec);
        return write_file_durable(path, package);
      });
      if (saved) {
        kept = "; the verified package is saved as " + path.string();
      } else {
        log().warn("update package not kept error={}", saved.error());
      }
    }
    co_return std::unexpected("installing updates is not supported for this copy of the program" +
                              kept);
  }
  if (!options.blocking) co_return std::unexpected(std::string("the updater cannot install here"));
  // Unpacking and flushing block for a while, so they run on the pool and the coroutine only
  // waits.
  auto installed = co_await options.blocking->run([&options, &package]() {
    return install_package(options.install_dir, package, options.unpack_limit);
  });
  if (!installed) {
    log().error("update not installed version={} error={}", version, installed.error());
    co_return std::unexpected(installed.error());
  }
  log().info("update installed version={} dir={}", version, options.install_dir.string());
  // Forgets the installed release: the running program still has its old version number, and a
  // repeated install now has to start with a new check.
  updater->set_last_found(std::nullopt);
  co_return std::expected<void, std::string>{};
}

// Prepares the new release in a folder beside the old one and touches the old one only in the last
// step, so every failure before the swap leaves the installed program as it was. Blocks until
// done; the caller must have verified `package`.
std::expected<void, std::string> install_package(const fs::path& install_dir,
                                                 std::string_view package,
                                                 std::chrono::milliseconds unpack_limit) {
  // Needs a path without a trailing slash: the parent of "/opt/kestrelon" is "/opt", but that of
  // "/opt/kestrelon/" is "/opt/kestrelon" itself.
  const fs::path parent = install_dir.parent_path();
  struct stat old_mode {};
  if (::stat(install_dir.c_str(), &old_mode) != 0 || !S_ISDIR(old_mode.st_mode))
    return std::unexpected("the program's folder " + install_dir.string() + " is not there");
  // The parent is needed for the work folder and the renames. The folder itself must be writable
  // too, because moving a directory to another parent changes its ".." entry.
  if (::access(install_dir.c_str(), W_OK) != 0 || ::access(parent.c_str(), W_OK) != 0)
    return std::unexpected("installing the update needs write access to " + install_dir.string() +
                           " and its parent folder");

  // Beside the program's folder, so that the swap is one rename on one file system.
  std::string pattern = (parent / ("." + install_dir.filename().string() + ".update-XXXXXX"));
  // mkdtemp writes the chosen name into `pattern`, so "/opt/.kestrelon.update-XXXXXX" holds the
  // real path afterwards. WorkFolder takes it only after success, or it would delete a path that
  // is not ours.
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot make a folder beside " + install_dir.string() + ": " +
                           errno_text(errno));
  WorkFolder work{pattern};
  const fs::path archive = work.path / "package.tar";
  const fs::path fresh = work.path / "new";
  if (auto written = write_file_durable(archive, package, kFileModePrivate); !written)
    return std::unexpected("cannot keep the update package: " + written.error());
  std::error_code ec;
  fs::create_directory(fresh, ec);
  if (ec) return std::unexpected("cannot make " + fresh.string() + ": " + ec.message());

  ChildProgram tar;
  tar.program = "tar";
  // tar recognises compression from the content, so a gzip package unpacks although the file is
  // called package.tar. --no-same-owner matters when run as root, where tar would otherwise
  // restore the owners recorded in the archive.
  tar.args = {"--extract",   "--file",       archive.string(),
              "--directory", fresh.string(), "--no-same-owner"};
  tar.limit = unpack_limit;
  auto unpacked = run_child(tar);
  // No result means that tar could not be run; a run that failed or passed its limit is handled
  // below.
  if (!unpacked) return std::unexpected("cannot unpack the update: " + unpacked.error());
  if (!unpacked->success()) {
    std::string why = unpacked->timed_out ? "it took too long" : exit_status_text(*unpacked);
    if (!unpacked->err.empty()) why += ": " + std::string(trimmed(unpacked->err));
    return std::unexpected("cannot unpack the update: " + why);
  }
  // Dropped before the flush, since it is no longer needed. An error is ignored because the work
  // folder is removed later anyway.
  fs::remove(archive, ec);

  // A package that is not a release folder would leave no program to start, or a folder
  // that the next update would not replace.
  const fs::path program = fresh / kProgramFile;
  struct stat program_stat {};
  // lstat does not follow links, so a symbolic link under the program's name is refused like a
  // missing file. The owner's execute bit is required, or the swapped-in program could not be
  // started.
  if (::lstat(program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode) ||
      (program_stat.st_mode & S_IXUSR) == 0)
    return std::unexpected("the update package holds no program " + std::string(kProgramFile));
  if (updatable_folder(fresh).empty())
    return std::unexpected("the update package is not a release folder: it holds no " +
                           std::string(kReleaseMarker));
  // The new folder takes over the old one's mode instead of what the umask or the archive gave it.
  // The mask drops the file type bits: 040755 becomes 0755.
  if (::chmod(fresh.c_str(), old_mode.st_mode & 07777) != 0)
    return std::unexpected("cannot set the mode of " + fresh.string() + ": " + errno_text(errno));
  // Must come before the swap: otherwise a power loss could leave the new folder in place with
  // files whose contents never reached the disk.
  if (auto synced = sync_file_system(fresh); !synced) return std::unexpected(synced.error());

  // The exchange is atomic, so the program's path exists at every moment. Afterwards `fresh` names
  // the old release, which WorkFolder then removes.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    // These three codes can mean that the kernel or file system lacks the exchange; any other
    // error would hit the plain renames as well and is reported.
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
      return std::unexpected("cannot put the update in place: " + errno_text(e));
    // A file system without an exchange: two renames, the old folder put back on failure.
    const fs::path old = work.path / "old";
    // The old folder has to move away first, because a rename cannot replace a folder that is not
    // empty.
    if (::rename(install_dir.c_str(), old.c_str()) != 0)
      return std::unexpected("cannot put the update in place: " + errno_text(errno));
    if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
      // Kept before the old folder is moved back, as that rename may change errno.
      const int e2 = errno;
      ::rename(old.c_str(), install_dir.c_str());
      return std::unexpected("cannot put the update in place: " + errno_text(e2));
    }
  }
  // Makes the renamed entries durable. A failure is only logged, since the new release is already
  // in place and reporting an error would be wrong.
  if (auto synced = sync_folder(parent); !synced)
    log().warn("update swap not flushed error={}", synced.error());
  return {};
}

}  // namespace kestrelon
