#include "shell/updates/updater.hpp"

#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include "core/blocking_pool.hpp"
#include "core/child_process.hpp"
#include "core/durable_file.hpp"
#include "core/file_read.hpp"
#include "core/product.hpp"
#include "core/utf8.hpp"
#include "shell/shell_log.hpp"
#include "shell/updates/minisign.hpp"

namespace kestrelon {

namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMaxFeedBytes = 1024 * 1024;
// Progress reaches the page at most this often; the bytes in between add up.
constexpr auto kProgressEvery = 100ms;
// The download is written out in pieces of about this size.
constexpr std::size_t kWriteEvery = 1024 * 1024;

spdlog::logger& log() {
  return shell_log();
}

std::string seconds_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// HTTP's optional white space around a header value: spaces and tabs only.
std::string_view header_trimmed(std::string_view s) {
  return utf8::trim_ascii(s, " \t");
}

// The body of a reply, at most `limit` bytes.
asio::awaitable<net::NetResult<std::string>> read_body(net::Response& response, std::size_t limit,
                                                       std::string_view what) {
  std::string body;
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(piece.error());
    if (!*piece) co_return body;
    body += **piece;
    if (body.size() > limit)
      co_return std::unexpected(std::string(what) + " is larger than " + std::to_string(limit) +
                                " bytes");
  }
}

// Ends the install slot when the install ends, however it ends.
struct InstallSlot {
  Updater* updater;
  ~InstallSlot() { updater->end_install(); }
};

std::string errno_text(int e) {
  return std::generic_category().message(e);
}

std::expected<void, std::string> sync_file_system(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected("cannot open " + dir.string() + ": " + errno_text(errno));
  // The whole file system: every unpacked file is on the disk before the swap.
  const int r = ::syncfs(fd);
  const int e = errno;
  ::close(fd);
  if (r != 0) return std::unexpected("cannot flush " + dir.string() + ": " + errno_text(e));
  return {};
}

std::expected<void, std::string> check_install_dir(const fs::path& install_dir) {
  struct stat mode {};
  if (::stat(install_dir.c_str(), &mode) != 0 || !S_ISDIR(mode.st_mode))
    return std::unexpected("the program's folder " + install_dir.string() + " is not there");
  if (::access(install_dir.c_str(), W_OK) != 0 ||
      ::access(install_dir.parent_path().c_str(), W_OK) != 0)
    return std::unexpected("installing the update needs write access to " + install_dir.string() +
                           " and its parent folder");
  return {};
}

// A link whose resolution follows more links than this goes round (the system's own limit).
constexpr int kMaxLinkHops = 40;

// Whether the path `inside` (relative to `root`) resolves within `root`, step by step as
// the system resolves it: a link's target takes its place, ".." goes up from where the
// resolution stands, and no step may leave `root` or be absolute. Past a step that names
// nothing the rest is only words, and is held to `root` all the same.
bool resolves_inside(const fs::path& root, const fs::path& inside) {
  std::vector<std::string> at;
  std::deque<std::string> todo;
  for (const fs::path& part : inside)
    todo.push_back(part.string());
  int hops = 0;
  bool gone = false;
  while (!todo.empty()) {
    std::string part = std::move(todo.front());
    todo.pop_front();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.push_back(std::move(part));
    if (gone) continue;
    fs::path here = root;
    for (const std::string& step : at)
      here /= step;
    struct stat st {};
    if (::lstat(here.c_str(), &st) != 0) {
      gone = true;
      continue;
    }
    if (!S_ISLNK(st.st_mode)) continue;
    std::error_code ec;
    const fs::path target = fs::read_symlink(here, ec);
    if (ec || target.empty() || target.is_absolute() || ++hops > kMaxLinkHops) return false;
    at.pop_back();
    std::vector<std::string> parts;
    for (const fs::path& step : target)
      parts.push_back(step.string());
    todo.insert(todo.begin(), parts.begin(), parts.end());
  }
  return true;
}

std::string_view kind_of(mode_t mode) {
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISSOCK(mode)) return "a socket";
  return "a file of an unknown kind";
}

// A release folder holds regular files, folders and links that stay within it; anything
// else that tar made (a device node, a FIFO, a link out) refuses the package.
std::expected<void, std::string> check_unpacked_tree(const fs::path& root) {
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path& path = it->path();
    const fs::path name = path.lexically_relative(root);
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0)
      return std::unexpected("cannot read the unpacked update at " + name.string() + ": " +
                             errno_text(errno));
    if (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) continue;
    if (S_ISLNK(st.st_mode)) {
      if (resolves_inside(root, name)) continue;
      return std::unexpected("the update package holds a link that does not stay inside it: " +
                             name.string());
    }
    return std::unexpected("the update package holds " + std::string(kind_of(st.st_mode)) + ": " +
                           name.string());
  }
  if (ec) return std::unexpected("cannot read the unpacked update: " + ec.message());
  return {};
}

// Adds up the sizes in tar's verbose listing ("<mode> <uid>/<gid> <size> <date> <time>
// <name>"), a line at a time as it comes. Each member also counts one tar block, so that a
// package of countless empty files is held to the cap too; a device's "major,minor" counts
// nothing more.
class ListingSize {
 public:
  void feed(std::string_view text) {
    for (const char c : text) {
      if (c == '\n') {
        total_ = saturating_add(total_, saturating_add(size_, kTarBlock));
        field_ = 0;
        in_field_ = false;
        size_ = 0;
        numeric_ = true;
      } else if (c == ' ') {
        if (in_field_) ++field_;
        in_field_ = false;
      } else {
        in_field_ = true;
        if (field_ != 2 || !numeric_) continue;
        if (c < '0' || c > '9') {
          numeric_ = false;
          size_ = 0;
        } else if (size_ < kHuge) {
          size_ = size_ * 10 + static_cast<std::uint64_t>(c - '0');
        }
      }
    }
  }
  std::uint64_t total() const { return total_; }

 private:
  static constexpr std::uint64_t kTarBlock = 512;
  static constexpr std::uint64_t kHuge = 1ull << 56;
  static std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
  }
  std::uint64_t total_ = 0;
  std::uint64_t size_ = 0;
  int field_ = 0;
  bool in_field_ = false;
  bool numeric_ = true;
};

std::string tar_error_text(const fs::path& err_file) {
  auto text = read_regular_file(err_file, 4096);
  if (!text) return {};
  return std::string(utf8::trim(*text));
}

// What the archive unpacks to, from tar's listing, refused once it passes `cap`; the
// listing ends early then, and at `deadline`.
std::expected<std::uint64_t, std::string> unpacked_size(const fs::path& archive,
                                                        const fs::path& work, std::uint64_t cap,
                                                        Clock::time_point deadline) {
  ChildSpec spec;
  spec.program = "tar";
  spec.args = {"--list", "--verbose",     "--numeric-owner", "--quoting-style=escape",
               "--file", archive.string()};
  spec.out = ChildStream::pipe;
  spec.err = ChildStream::file;
  spec.err_file = work / "list.err";
  auto started = ChildProcess::start(spec);
  if (!started) return std::unexpected("cannot unpack the update: " + started.error());
  ChildProcess& child = *started;
  const int out = child.out_fd();
  ListingSize size;
  std::array<char, 16 * 1024> buffer{};
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      child.stop();
      return std::unexpected(std::string("cannot unpack the update: it took too long"));
    }
    pollfd fd{out, POLLIN, 0};
    const int ready = ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) {
      const int e = errno;
      child.stop();
      return std::unexpected("cannot unpack the update: " + errno_text(e));
    }
    if (ready == 0) continue;
    const ssize_t n = ::read(out, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    size.feed(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    if (size.total() > cap) {
      child.stop();
      return std::unexpected("the update package unpacks to more than " + std::to_string(cap) +
                             " bytes");
    }
  }
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  const std::optional<ChildExit> exit =
      child.wait_for(std::max(left, std::chrono::milliseconds(0)));
  if (!exit) {
    child.stop();
    return std::unexpected(std::string("cannot unpack the update: it took too long"));
  }
  if (!exit->success()) {
    std::string why = exit_status_text(*exit);
    if (const std::string err = tar_error_text(spec.err_file); !err.empty()) why += ": " + err;
    return std::unexpected("cannot unpack the update: " + why);
  }
  return size.total();
}

// Writes what has arrived of the package and empties `unwritten`.
asio::awaitable<std::expected<void, std::string>> write_out(BlockingPool& blocking,
                                                            DurableFile& file,
                                                            std::string& unwritten) {
  auto written = co_await blocking.run([&file, &unwritten]() { return file.write(unwritten); });
  unwritten.clear();
  if (!written) co_return std::unexpected("cannot keep the update package: " + written.error());
  co_return std::expected<void, std::string>{};
}

}  // namespace

fs::path updatable_folder(const fs::path& program_dir) {
  std::error_code ec;
  // A link does not make a release folder: the marker is a file of the folder's own.
  if (program_dir.empty() ||
      !fs::is_regular_file(fs::symlink_status(program_dir / kReleaseMarker, ec)))
    return {};
  return program_dir;
}

std::string_view update_machine() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

json::Written update_progress_value(const UpdateProgress& progress) {
  json::Object out;
  json::Object data;
  std::string text;
  switch (progress.kind) {
    case UpdateProgress::Kind::started:
      out.set("event", "Started");
      data.set("contentLength",
               progress.content_length ? json::Value(*progress.content_length) : json::Value());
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
        net::ClientOptions o;
        o.idle = options_.download_idle;
        o.extra_ca_pem = options_.extra_ca_pem;
        return o;
      }()) {}

std::optional<FoundUpdate> Updater::last_found() const {
  std::lock_guard lock(mutex_);
  return last_found_;
}

void Updater::set_last_found(std::optional<FoundUpdate> found) {
  std::lock_guard lock(mutex_);
  last_found_ = std::move(found);
}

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
  client_options.timeout = timeout;
  client_options.idle = timeout;
  client_options.extra_ca_pem = options.extra_ca_pem;
  const net::HttpClient client(client_options);
  net::Request request;
  request.url = options.feed_url;
  request.headers.push_back({"Accept", "application/json"});
  const auto start = Clock::now();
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
  updater->set_last_found(*found);
  if (*found) {
    log().info("update found version={} current={}", (*found)->version, options.current_version);
  } else {
    log().info("no newer release current={}", options.current_version);
  }
  co_return *found;
}

std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      std::string_view version,
                                                      std::string_view platform) {
  std::optional<std::string_view> signed_version;
  std::optional<std::string_view> signed_platform;
  std::string_view rest = trusted_comment;
  while (!rest.empty()) {
    // The trusted comment is minisign's: its words are parted by spaces and tabs.
    const std::size_t start = rest.find_first_not_of(" \t");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    const std::string_view word = rest.substr(0, rest.find_first_of(" \t"));
    rest.remove_prefix(word.size());
    for (auto [key, into] : {std::pair{std::string_view("version:"), &signed_version},
                             std::pair{std::string_view("platform:"), &signed_platform}}) {
      if (!word.starts_with(key)) continue;
      if (*into)
        return std::unexpected("the update signature's trusted comment names its " +
                               std::string(key.substr(0, key.size() - 1)) + " twice");
      *into = word.substr(key.size());
    }
  }
  if (!signed_version || !signed_platform)
    return std::unexpected(
        "the update signature does not name its release: its trusted comment "
        "must hold version:" +
        std::string(version) + " and platform:" + std::string(platform));
  if (*signed_version != version)
    return std::unexpected("the update signature is of version " + std::string(*signed_version) +
                           ", not of the feed's " + std::string(version));
  if (*signed_platform != platform)
    return std::unexpected("the update signature is for " + std::string(*signed_platform) +
                           ", not for " + std::string(platform));
  return {};
}

namespace {

// Downloads the package into `path`, which appears only once it is whole, with progress.
// The package is written as it arrives, so no more than a piece of it is held in memory.
asio::awaitable<std::expected<void, std::string>> download_package(std::shared_ptr<Updater> updater,
                                                                   std::string url, fs::path path,
                                                                   UpdateProgressFn on_progress) {
  const UpdaterOptions& options = updater->options();
  auto emit = [&](const UpdateProgress& p) {
    if (on_progress) on_progress(p);
  };
  // Held by a pointer: what the pool hands back must have a default value.
  auto file = co_await options.blocking->run(
      [&path]() -> std::expected<std::unique_ptr<DurableFile>, std::string> {
        auto created = DurableFile::create(path, kFileModePrivate);
        if (!created) return std::unexpected(created.error());
        return std::make_unique<DurableFile>(std::move(*created));
      });
  if (!file) co_return std::unexpected("cannot keep the update package: " + file.error());

  net::Request request;
  request.url = std::move(url);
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
  if (const std::string header(header_trimmed(response.header("Content-Length")));
      !header.empty()) {
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(header.data(), header.data() + header.size(), n);
    if (ec == std::errc() && end == header.data() + header.size()) length = n;
  }
  const std::string too_large =
      "the update package is larger than " + std::to_string(options.max_package_bytes) + " bytes";
  if (length && *length > options.max_package_bytes) co_return std::unexpected(too_large);
  emit({UpdateProgress::Kind::started, length, 0});

  std::string unwritten;
  std::uint64_t received = 0;
  std::uint64_t pending = 0;
  auto last_emit = Clock::now();
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(failed(piece.error()));
    if (!*piece) break;
    last_data = Clock::now();
    received += (*piece)->size();
    if (received > options.max_package_bytes) co_return std::unexpected(too_large);
    unwritten += **piece;
    if (unwritten.size() >= kWriteEvery) {
      if (auto w = co_await write_out(*options.blocking, **file, unwritten); !w) co_return w;
    }
    pending += (*piece)->size();
    if (last_data - last_emit >= kProgressEvery) {
      emit({UpdateProgress::Kind::progress, std::nullopt, pending});
      pending = 0;
      last_emit = last_data;
    }
  }
  if (length && received != *length)
    co_return std::unexpected("the update download failed: " + std::to_string(received) + " of " +
                              std::to_string(*length) + " bytes arrived");
  if (auto w = co_await write_out(*options.blocking, **file, unwritten); !w) co_return w;
  auto committed = co_await options.blocking->run([&file]() { return (*file)->commit(); });
  if (!committed) co_return std::unexpected("cannot keep the update package: " + committed.error());
  if (pending > 0) emit({UpdateProgress::Kind::progress, std::nullopt, pending});
  emit({UpdateProgress::Kind::finished, std::nullopt, 0});
  co_return std::expected<void, std::string>{};
}

// The folder that an install works in: beside the program's folder (so that the swap is
// one rename on one file system), else in the downloads folder (so that a verified package
// is kept with a rename), else a private temporary folder.
std::expected<fs::path, std::string> make_work_folder(const UpdaterOptions& options) {
  fs::path base;
  std::string prefix = ".kestrelon-update-";
  if (!options.install_dir.empty()) {
    if (auto ready = check_install_dir(options.install_dir); !ready)
      return std::unexpected(ready.error());
    base = options.install_dir.parent_path();
    prefix = "." + options.install_dir.filename().string() + ".update-";
  } else {
    std::error_code ec;
    if (!options.downloads_dir.empty()) {
      fs::create_directories(options.downloads_dir, ec);
      if (!ec)
        base = options.downloads_dir;
      else
        log().warn("update downloads folder not made path={} error={}",
                   options.downloads_dir.string(), ec.message());
    }
    if (base.empty()) {
      base = fs::temp_directory_path(ec);
      if (ec) return std::unexpected("cannot find a folder for the update: " + ec.message());
    }
  }
  std::string pattern = base / (prefix + "XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr)
    return std::unexpected("cannot make a folder in " + base.string() +
                           " for the update: " + errno_text(errno));
  return fs::path(pattern);
}

// Gives the owner write and search on every folder of a tree (links are not followed),
// each before its entries are listed, so that the entries can be removed.
void make_folders_writable(const fs::path& folder) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  if ((st.st_mode & S_IRWXU) != S_IRWXU) ::chmod(folder.c_str(), (st.st_mode & 07777) | S_IRWXU);
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec)) make_folders_writable(it->path());
  }
}

}  // namespace

void remove_work_folder(const fs::path& path) {
  std::error_code ec;
  // The old release may sit in it with read-only folders (as a packager may leave them),
  // whose entries cannot be removed until the folders are writable.
  make_folders_writable(path);
  fs::remove_all(path, ec);
  if (ec)
    log().warn("update work folder not removed path={} error={}", path.string(), ec.message());
}

namespace {

// Everything of an install once the signature's comment names the release: the download
// into the work folder, the check of the file and the install (or keeping the package).
asio::awaitable<std::expected<void, std::string>> fetch_and_install(
    std::shared_ptr<Updater> updater, FoundUpdate found, MinisignPublicKey key,
    MinisignSignature signature, fs::path work, UpdateProgressFn on_progress) {
  const UpdaterOptions& options = updater->options();
  const fs::path archive = work / "package.tar";
  auto downloaded = co_await download_package(updater, found.url, archive, std::move(on_progress));
  if (!downloaded) co_return downloaded;

  // Nothing of the package is unpacked or kept before its signature holds.
  auto verified = co_await options.blocking->run(
      [&key, &signature, &archive]() { return minisign_verify_file(key, signature, archive); });
  if (!verified) {
    log().warn("update refused version={} error={}", found.version, verified.error());
    co_return std::unexpected(verified.error());
  }
  log().info("update verified version={}", found.version);

  if (options.install_dir.empty()) {
    std::string kept;
    if (!options.downloads_dir.empty() && work.parent_path() == options.downloads_dir) {
      const fs::path path =
          options.downloads_dir / ("kestrelon-" + found.version + "-" + options.platform + ".tar");
      auto saved = co_await options.blocking->run([&archive, &path]() {
        std::error_code ec;
        fs::rename(archive, path, ec);
        if (ec) return std::expected<void, std::string>(std::unexpected(ec.message()));
        return sync_folder(path.parent_path());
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
  UnpackLimits limits;
  limits.max_bytes = options.max_unpacked_bytes;
  limits.time = options.unpack_limit;
  auto installed = co_await options.blocking->run([&options, &work, &archive, &limits]() {
    return install_package(options.install_dir, work, archive, limits);
  });
  if (!installed) {
    log().error("update not installed version={} error={}", found.version, installed.error());
    co_return std::unexpected(installed.error());
  }
  log().info("update installed version={} dir={}", found.version, options.install_dir.string());
  co_return std::expected<void, std::string>{};
}

}  // namespace

asio::awaitable<std::expected<void, std::string>> install_update(std::shared_ptr<Updater> updater,
                                                                 std::string version,
                                                                 UpdateProgressFn on_progress) {
  if (!updater->begin_install())
    co_return std::unexpected(std::string("an update is already being installed"));
  InstallSlot slot{updater.get()};
  const UpdaterOptions& options = updater->options();
  const std::optional<FoundUpdate> found = updater->last_found();
  if (!found || found->version != version)
    co_return std::unexpected("no release " + version + " was found: check for updates first");
  auto key = decode_minisign_public_key(options.public_key);
  if (!key) co_return std::unexpected("cannot verify updates: " + key.error());
  auto signature = parse_minisign_signature(found->signature);
  if (!signature) co_return std::unexpected(signature.error());
  // The signed comment ties the package to one release: an older signed package served as
  // the feed's release, or another system's, is refused before it is downloaded.
  auto release = minisign_verify_comment(*key, *signature);
  if (release)
    release = check_signed_release(signature->trusted_comment, found->version, options.platform);
  if (!release) {
    log().warn("update refused version={} error={}", version, release.error());
    co_return std::unexpected(release.error());
  }
  if (!options.blocking) co_return std::unexpected(std::string("the updater cannot download here"));

  auto work = co_await options.blocking->run([&options]() { return make_work_folder(options); });
  if (!work) co_return std::unexpected(work.error());
  auto result =
      co_await fetch_and_install(updater, *found, *key, *signature, *work, std::move(on_progress));
  co_await options.blocking->run([&work]() { remove_work_folder(*work); });
  if (result) updater->set_last_found(std::nullopt);
  co_return result;
}

std::expected<void, std::string> install_package(const fs::path& install_dir, const fs::path& work,
                                                 const fs::path& archive, UnpackLimits limits) {
  const auto deadline = Clock::now() + limits.time;
  const fs::path parent = install_dir.parent_path();
  if (auto ready = check_install_dir(install_dir); !ready) return ready;
  struct stat old_mode {};
  if (::stat(install_dir.c_str(), &old_mode) != 0)
    return std::unexpected("the program's folder " + install_dir.string() + " is not there");
  const fs::path fresh = work / "new";
  std::error_code ec;
  fs::create_directory(fresh, ec);
  if (ec) return std::unexpected("cannot make " + fresh.string() + ": " + ec.message());

  // The listing's sizes first: a small package may unpack to far more than the disk holds.
  if (auto size = unpacked_size(archive, work, limits.max_bytes, deadline); !size)
    return std::unexpected(size.error());
  ChildProgram tar;
  tar.program = "tar";
  // As root, tar would otherwise keep the archive's set-id bits and owners.
  tar.args = {"--extract",    "--file",          archive.string(),       "--directory",
              fresh.string(), "--no-same-owner", "--no-same-permissions"};
  tar.limit =
      std::max(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()),
               std::chrono::milliseconds(1));
  auto unpacked = run_child(tar);
  if (!unpacked) return std::unexpected("cannot unpack the update: " + unpacked.error());
  if (!unpacked->success()) {
    std::string why = unpacked->timed_out ? "it took too long" : exit_status_text(*unpacked);
    if (!unpacked->err.empty()) why += ": " + std::string(utf8::trim(unpacked->err));
    return std::unexpected("cannot unpack the update: " + why);
  }
  fs::remove(archive, ec);

  if (auto tree = check_unpacked_tree(fresh); !tree) return tree;
  // A package that is not a release folder would leave no program to start, or a folder
  // that the next update would not replace.
  const fs::path program = fresh / kDesktopProgram;
  struct stat program_stat {};
  if (::lstat(program.c_str(), &program_stat) != 0 || !S_ISREG(program_stat.st_mode) ||
      (program_stat.st_mode & S_IXUSR) == 0)
    return std::unexpected("the update package holds no program " + std::string(kDesktopProgram));
  if (updatable_folder(fresh).empty())
    return std::unexpected("the update package is not a release folder: it holds no " +
                           std::string(kReleaseMarker));
  if (::chmod(fresh.c_str(), old_mode.st_mode & 07777) != 0)
    return std::unexpected("cannot set the mode of " + fresh.string() + ": " + errno_text(errno));
  if (auto synced = sync_file_system(fresh); !synced) return std::unexpected(synced.error());

  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, install_dir.c_str(), RENAME_EXCHANGE) != 0) {
    const int e = errno;
    if (e != EINVAL && e != ENOSYS && e != ENOTSUP)
      return std::unexpected("cannot put the update in place: " + errno_text(e));
    // A file system without an exchange: two renames, the old folder put back on failure.
    const fs::path old = work / "old";
    if (::rename(install_dir.c_str(), old.c_str()) != 0)
      return std::unexpected("cannot put the update in place: " + errno_text(errno));
    if (::rename(fresh.c_str(), install_dir.c_str()) != 0) {
      const int e2 = errno;
      ::rename(old.c_str(), install_dir.c_str());
      return std::unexpected("cannot put the update in place: " + errno_text(e2));
    }
  }
  if (auto synced = sync_folder(parent); !synced)
    log().warn("update swap not flushed error={}", synced.error());
  return {};
}

}  // namespace kestrelon
