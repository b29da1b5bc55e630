/*
 * Fetches a model into a part file and renames it over the model file after the length, the
 * checksum and a trial load have passed. Control stays in one chain of coroutines: open_body
 * follows redirects, fetch_to_part streams and checks the body, and download_model_file renames or
 * cleans up. Blocking steps go to the pool and are awaited one by one, which is why their lambdas
 * can capture locals by reference and PartFile has no lock. Errors travel up as text and end in
 * the last progress event.
 */
#include "shell/speech_model/model_download.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <exception>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <fmt/format.h>
#include <boost/beast/http/status.hpp>

#include "core/blocking_pool.hpp"
#include "net/http_client.hpp"
#include "net/url.hpp"
#include "providers/whisper_transcriber.hpp"

namespace kestrelon {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// Body bytes gathered before they go to the pool in one write, so that a fast line costs
// few hand-overs; a slow one is written at every progress tick instead.
constexpr std::size_t kWriteBatch = std::size_t{1} << 20;

std::string os_error_text(int err) {
  return fmt::format("{} (os error {})", std::generic_category().message(err), err);
}

// A running SHA-1 over an OpenSSL context. Failures throw, and on_pool turns them into an error
// text when they happen in a pool step. hex() finalises the context, so call it once and add
// nothing after it.
class Sha1 {
 public:
  Sha1() : ctx_(EVP_MD_CTX_new()) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha1(), nullptr) != 1)
      throw std::runtime_error("SHA-1 unavailable");
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()) != 1)
      throw std::runtime_error("SHA-1 failed");
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), digest, &size) != 1)
      throw std::runtime_error("SHA-1 failed");
    std::string out;
    for (unsigned int i = 0; i < size; ++i)
      out += fmt::format("{:02x}", digest[i]);
    return out;
  }

 private:
  struct Free {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  std::unique_ptr<EVP_MD_CTX, Free> ctx_;
};

// The part file being written, with the checksum of what went into it. Used from the
// pool, one step at a time.
class PartFile {
 public:
  static std::expected<std::unique_ptr<PartFile>, std::string> create(const fs::path& path) {
    // O_TRUNC empties what an earlier attempt left: a download starts at byte zero, and the
    // checksum covers only what this object writes.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return std::unexpected(os_error_text(errno));
    return std::unique_ptr<PartFile>(new PartFile(fd));
  }
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  PartFile(const PartFile&) = delete;
  PartFile& operator=(const PartFile&) = delete;

  std::expected<void, std::string> write(std::string_view bytes) {
    // The whole piece is hashed before any of it is written, so after a failed write the checksum
    // no longer matches the file and the object must be given up.
    sha1_.update(bytes);
    while (!bytes.empty()) {
      // A write may take less than it was offered: if 600 of 1000 bytes go out, the loop continues
      // with the other 400. EINTR means that nothing was written, so the same bytes are tried
      // again.
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(os_error_text(errno));
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }
  // Flushed to the disk and closed; the checksum of everything written.
  std::expected<std::string, std::string> finish() {
    // The data must be on the disk before the caller renames the file, or a crash could leave the
    // final name on incomplete content.
    if (::fsync(fd_) != 0) return std::unexpected(os_error_text(errno));
    // Cleared before the close, so the destructor cannot close the same number again when it may
    // already belong to another file.
    const int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return std::unexpected(os_error_text(errno));
    return sha1_.hex();
  }

 private:
  explicit PartFile(int fd) : fd_(fd) {}
  int fd_;
  Sha1 sha1_;
};

// Runs a step on the pool; a step that dies is "background task failed".
template <class F>
auto on_pool(BlockingPool& pool, F f) -> asio::awaitable<std::invoke_result_t<F&>> {
  try {
    co_return co_await pool.run(std::move(f));
  } catch (const std::exception&) {
    // The step must return an expected with a string error for this to convert. The exception's
    // own text is dropped.
    co_return std::unexpected(std::string("background task failed"));
  }
}

bool is_redirect(std::uint16_t status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// The absolute address a Location header names, seen from `from`; only https is taken.
std::expected<std::string, std::string> redirect_target(const std::string& from,
                                                        std::string_view location) {
  std::string next;
  auto base = net::parse_url(from);
  if (!base) return std::unexpected(base.error());
  if (location.find("://") != std::string_view::npos) {
    next = location;
  } else if (location.starts_with("//")) {
    next = base->scheme + ":" + std::string(location);
  } else if (location.starts_with("/")) {
    next = base->scheme + "://" + base->host_header() + std::string(location);
  } else {
    // A relative name replaces the last part of the path, without the query: target "/a/b?x=1" and
    // location "c" give "/a/c".
    std::string path = base->target.substr(0, base->target.find('?'));
    path.erase(path.rfind('/') + 1);
    next = base->scheme + "://" + base->host_header() + path + std::string(location);
  }
  auto parsed = net::parse_url(next);
  // Checked on the finished address, so the relative forms are covered too: "/x" seen from an http
  // address stays http and is refused.
  if (!parsed || parsed->scheme != "https")
    return std::unexpected(std::string("redirect to a non-https address refused"));
  return next;
}

// An empty result switches off the later length check, so anything doubtful gives one: a transfer
// encoding, a missing header, trailing characters as in "12a", or a number too large for 64 bits.
std::optional<std::uint64_t> announced_length(const net::Response& response) {
  if (!response.header("transfer-encoding").empty()) return std::nullopt;
  const std::string text = response.header("content-length");
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// Truncates to whole milliseconds and compares strictly: with a limit of 200, 200.9 ms is not yet
// past and 201 ms is.
bool whole_ms_past(Clock::time_point since, Clock::time_point now, std::chrono::milliseconds ms) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - since) > ms;
}

std::string lower_hex(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The reply that carries the body, after the redirects.
asio::awaitable<std::expected<std::unique_ptr<net::Response>, std::string>> open_body(
    const ModelSource& source) {
  net::ClientOptions options;
  // With no overall limit, two guards remain: the idle wait, and the low-speed window in
  // fetch_to_part for a peer that sends just enough never to be idle.
  options.timeout = std::nullopt;
  options.idle = source.idle;
  options.extra_ca_pem = source.extra_ca_pem;
  const net::HttpClient client(options);
  std::string url = source.url;
  for (unsigned hops = 0;; ++hops) {
    net::Request request;
    request.url = url;
    auto sent = co_await client.send(std::move(request));
    if (!sent) co_return std::unexpected(std::move(sent.error()));
    std::unique_ptr<net::Response> response = std::move(*sent);
    const std::uint16_t status = response->status();
    // A redirect status without a Location is handled as a final reply and fails below, as it is
    // not in the 200 range.
    const std::string location = is_redirect(status) ? response->header("location") : "";
    if (location.empty()) {
      if (status < 200 || status > 299) {
        namespace http = boost::beast::http;
        co_return std::unexpected(
            fmt::format("{}: HTTP {} {}", source.url, status,
                        std::string(http::obsolete_reason(http::int_to_status(status)))));
      }
      co_return response;
    }
    // hops counts the redirects already followed: with a limit of 10 the eleventh is refused, with
    // 0 the first.
    if (hops >= source.max_redirects) co_return std::unexpected(std::string("too many redirects"));
    auto next = redirect_target(url, location);
    if (!next) co_return std::unexpected(std::move(next.error()));
    url = std::move(*next);
  }
}

// What the closing progress event reports after success; total stays empty when no usable length
// was announced.
struct Fetched {
  std::uint64_t received = 0;
  std::optional<std::uint64_t> total;
};

// Steps from the request to the checked part file.
asio::awaitable<std::expected<Fetched, std::string>> fetch_to_part(const ModelSource& source,
                                                                   const fs::path& part,
                                                                   BlockingPool& pool,
                                                                   const ProgressSink& progress) {
  auto opened = co_await open_body(source);
  if (!opened) co_return std::unexpected(std::move(opened.error()));
  net::Response& response = **opened;
  Fetched got;
  got.total = announced_length(response);

  auto create = [&part] { return PartFile::create(part); };
  auto created = co_await on_pool(pool, std::move(create));
  if (!created) co_return std::unexpected(std::move(created.error()));
  // Owned by this coroutine, so an early return closes the file before download_model_file removes
  // it.
  std::unique_ptr<PartFile> file = std::move(*created);

  Clock::time_point last_event = Clock::now();
  Clock::time_point window_start = last_event;
  std::uint64_t window_bytes = 0;
  std::string batch;
  batch.reserve(kWriteBatch);
  for (;;) {
    auto piece = co_await response.read_some();
    if (!piece) co_return std::unexpected(std::move(piece.error()));
    // An empty piece value marks the end of the body, not an error.
    const bool end = !*piece;
    if (!end) batch += **piece;
    Clock::time_point now = Clock::now();
    // The batch is written at the end of the body, at 1 MiB or more, or once over 200 ms have
    // passed since the last event. A fast line therefore writes several times between two events.
    if (!batch.empty() &&
        (end || batch.size() >= kWriteBatch || whole_ms_past(last_event, now, kProgressInterval))) {
      auto write = [&file, &batch] { return file->write(batch); };
      auto written = co_await on_pool(pool, std::move(write));
      if (!written) co_return std::unexpected(std::move(written.error()));
      got.received += batch.size();
      batch.clear();
      // Read again because the write may have taken long; the event spacing and the stall window
      // both count from here.
      now = Clock::now();
      // No event for the last piece: the checks are still to come, and download_model_file sends
      // the closing one.
      if (!end && whole_ms_past(last_event, now, kProgressInterval)) {
        progress(ModelProgress{got.received, got.total, false, std::nullopt});
        last_event = now;
      }
    }
    if (end) break;
    // Includes bytes still waiting in the batch, so the window measures the line and not the
    // writes.
    const std::uint64_t arrived = got.received + batch.size();
    if (now - window_start >= source.low_speed_window) {
      // With the defaults, 16383 bytes in a window abort and 16384 go on. This runs only when a
      // piece has arrived; complete silence is left to the idle limit.
      if (arrived - window_bytes < source.low_speed_bytes) {
        co_return std::unexpected(fmt::format(
            "download stalled: fewer than {} bytes in {} ms", source.low_speed_bytes,
            std::chrono::duration_cast<std::chrono::milliseconds>(source.low_speed_window)
                .count()));
      }
      window_start = now;
      window_bytes = arrived;
    }
  }
  // Catches a body that is too long as well as one cut short. Without an announced length, the
  // checksum has to find either.
  if (got.total && got.received != *got.total) {
    co_return std::unexpected(
        fmt::format("download incomplete: received {} of {} bytes", got.received, *got.total));
  }

  auto finish = [&file] { return file->finish(); };
  auto digest = co_await on_pool(pool, std::move(finish));
  if (!digest) co_return std::unexpected(std::move(digest.error()));
  if (*digest != lower_hex(source.sha1)) {
    co_return std::unexpected(fmt::format("checksum mismatch: the download's SHA-1 is {}, not {}",
                                          *digest, lower_hex(source.sha1)));
  }
  // The engine's own loader, on one thread: the file is only put in place once it loads.
  auto load = [&part]() -> std::expected<void, std::string> {
    auto engine = whisper_engine_new(part, 1);
    if (!engine) return std::unexpected(engine.error().text());
    return {};
  };
  auto loads = co_await on_pool(pool, std::move(load));
  if (!loads) co_return std::unexpected("the download is not a usable model: " + loads.error());
  co_return got;
}

}  // namespace

// The suffix is added to the path itself, so the part file shares the model's folder; the final
// rename cannot cross file systems.
fs::path model_part_path(const fs::path& model) {
  fs::path part = model;
  part += ".part";
  return part;
}

std::string sha1_hex(std::string_view bytes) {
  Sha1 sha1;
  sha1.update(bytes);
  return sha1.hex();
}

// source and pool are held by reference across the awaits, so the caller must keep both alive
// until the download ends.
asio::awaitable<std::expected<void, std::string>> download_model_file(const ModelSource& source,
                                                                      fs::path model,
                                                                      BlockingPool& pool,
                                                                      ProgressSink progress) {
  const fs::path part = model_part_path(model);
  auto fetched = co_await fetch_to_part(source, part, pool, progress);
  if (fetched) {
    auto move = [&part, &model]() -> std::expected<void, std::string> {
      // rename replaces an existing model in one step: whoever opens the path gets the old file or
      // the new one.
      if (::rename(part.c_str(), model.c_str()) != 0) return std::unexpected(os_error_text(errno));
      // The rename itself reaches the disk with its folder.
      const int dir = ::open(model.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      // The model is already in place here, so a folder that cannot be opened or synced does not
      // fail the download.
      if (dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
      }
      return {};
    };
    auto moved = co_await on_pool(pool, std::move(move));
    if (moved) {
      progress(ModelProgress{fetched->received, fetched->total, true, std::nullopt});
      co_return std::expected<void, std::string>{};
    }
    // A failed rename joins the path of a failed fetch: clean up, send one event, return the
    // error.
    fetched = std::unexpected(std::move(moved.error()));
  }
  // Calls the pool directly, as on_pool needs a step that returns an expected. Neither a throw
  // here nor a failed removal may hide the download's own error.
  try {
    auto remove = [&part] {
      std::error_code ec;
      fs::remove(part, ec);
    };
    co_await pool.run(std::move(remove));
  } catch (const std::exception&) {
    // The next download truncates the part file anyway.
  }
  // Copies the error into the event before the next line moves it out, so the order matters.
  progress(ModelProgress{0, std::nullopt, true, fetched.error()});
  co_return std::unexpected(std::move(fetched.error()));
}

}  // namespace kestrelon
