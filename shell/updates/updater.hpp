// The program's updater: it checks the update feed when the streamer asks, downloads the
// package of a newer release with progress, verifies the package's minisign signature
// against the program's public key and only then installs it.
//
// The feed and its reader are in shell/updates/update_feed.hpp.
//
// The signature's trusted comment names the release it signs, as words among any others:
// "version:<the feed's version> platform:<the feed's system name>", e.g.
// "version:0.2.0 platform:linux-x86_64". A signature whose comment names another release
// (an older one served as the newest), or none, is refused before the download.
//
// On Linux a package is a tar archive (plain or compressed) of a release folder: the
// program, what is delivered beside it, and the marker file ".kestrelon-release".
// The download goes straight to a file in a private work folder, and that file is
// verified. Installing unpacks it beside the program's folder, with the installing user's
// own permissions and no set-id bits, refuses a tree that holds anything but regular
// files, folders and links that stay within it, or that would unpack to more than a cap,
// and swaps the two folders in one rename, so the folder is always the old release or
// the new one, never a mixture. Only a folder that carries the marker (a regular file) is
// ever replaced: where the program runs from anything else (a build tree, a system folder
// it shares with other programs), the verified package is kept in the downloads folder
// and the install reports that it is not supported here.
//
// Thread safety: the Updater may be shared by several tasks; one install runs at a time
// (a second one fails at once). Its coroutines are lazy and hold the Updater alive.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "core/json.hpp"
#include "core/json_written.hpp"
#include "net/http_client.hpp"
#include "shell/updates/update_feed.hpp"

namespace kestrelon {

using namespace std::chrono_literals;

class BlockingPool;

// The marker file of a release folder; a package must carry it too.
inline constexpr std::string_view kReleaseMarker = ".kestrelon-release";

// `program_dir` when it is a release folder (it holds the marker), else empty.
std::filesystem::path updatable_folder(const std::filesystem::path& program_dir);

// The machine's name in the feed's system names ("x86_64", "aarch64").
std::string_view update_machine();

struct UpdaterOptions {
  std::string feed_url;
  // The program's minisign public key, as the base64 of its ".pub" text.
  std::string public_key;
  std::string current_version;
  // The feed's name for this system.
  std::string platform = "linux-" + std::string(update_machine());
  // The folder that an update replaces (the program's own); empty: installing is not
  // supported here.
  std::filesystem::path install_dir;
  // Where a verified package that cannot be installed is kept; empty: not kept.
  std::filesystem::path downloads_dir;
  // The longest silence of the package's server before the download gives up.
  std::chrono::milliseconds download_idle = 30s;
  std::uint64_t max_package_bytes = 512ull * 1024 * 1024;
  // The most that a package may unpack to, its members' sizes added up.
  std::uint64_t max_unpacked_bytes = 2ull * 1024 * 1024 * 1024;
  // The extraction of a package must end within this time.
  std::chrono::milliseconds unpack_limit = 120s;
  // TLS trust for tests (their own CA); the system's CAs are always trusted.
  std::string extra_ca_pem;
  // Runs the file work of an install (saving, unpacking, swapping).
  std::shared_ptr<BlockingPool> blocking;
};

// What the page is told while a package downloads: one started (with the length when the
// server sends it), progress with the bytes received since the last one, one finished.
struct UpdateProgress {
  enum class Kind : std::uint8_t { started, progress, finished };
  Kind kind = Kind::progress;
  std::optional<std::uint64_t> content_length;
  std::uint64_t chunk_length = 0;
};
using UpdateProgressFn = std::function<void(const UpdateProgress&)>;

// The page's form of a progress event: {"event":"Started","data":{"contentLength":n|null}},
// {"event":"Progress","data":{"chunkLength":n}}, {"event":"Finished"}.
// The text keeps that order.
json::Written update_progress_value(const UpdateProgress& progress);
class Updater {
 public:
  explicit Updater(UpdaterOptions options);
  const UpdaterOptions& options() const { return options_; }

  // The release of the last check that found one.
  std::optional<FoundUpdate> last_found() const;
  void set_last_found(std::optional<FoundUpdate> found);
  // Claims the one install slot; false when an install runs.
  bool begin_install();
  void end_install();

  const net::HttpClient& download_client() const { return download_client_; }

 private:
  UpdaterOptions options_;
  net::HttpClient download_client_;
  mutable std::mutex mutex_;
  std::optional<FoundUpdate> last_found_;
  bool installing_ = false;
};

// Reads the feed within `timeout`; the found update is remembered for the install.
using UpdateCheckResult = std::expected<std::optional<FoundUpdate>, std::string>;
boost::asio::awaitable<UpdateCheckResult> check_for_update(std::shared_ptr<Updater> updater,
                                                           std::chrono::milliseconds timeout);

// Downloads the package of the last check's release `version`, verifies it and installs
// it. Progress goes to `on_progress` as it arrives, on the runtime's threads.
boost::asio::awaitable<std::expected<void, std::string>> install_update(
    std::shared_ptr<Updater> updater, std::string version, UpdateProgressFn on_progress);

// Whether a verified signature's trusted comment names the release `version` for
// `platform` (see the header comment). The error texts name the signature.
std::expected<void, std::string> check_signed_release(std::string_view trusted_comment,
                                                      std::string_view version,
                                                      std::string_view platform);

// Removes an update's work folder with all it holds, read-only folders included; logs a
// warning when something stays. Blocking: for the blocking pool.
void remove_work_folder(const std::filesystem::path& path);

struct UnpackLimits {
  std::uint64_t max_bytes = 0;
  std::chrono::milliseconds time{0};
};

// Replaces `install_dir` by the contents of the verified tar package `archive`, unpacked
// in `work`, a private folder beside `install_dir` (see the header comment). Blocking: for
// the blocking pool.
std::expected<void, std::string> install_package(const std::filesystem::path& install_dir,
                                                 const std::filesystem::path& work,
                                                 const std::filesystem::path& archive,
                                                 UnpackLimits limits);

}  // namespace kestrelon
