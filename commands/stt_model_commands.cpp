/*
 * Each command starts by working out the model's path from the data folder; without one, the
 * download and the deletion refuse, while the info reply just lacks the path. A download claims
 * the path for its whole run, fetches the file only if it is not there yet, then rebuilds the
 * providers. A deletion removes the file if it is there and rebuilds as well. The claims sit in
 * one process-wide set behind a mutex, so an overlapping download of the same path is refused and
 * not queued.
 */
#include "commands/stt_model_commands.hpp"

#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "commands/commands_log.hpp"
#include "core/utf8.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/provider_setup.hpp"
#include "shell/speech_model/model_download.hpp"

namespace kestrelon::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kNoDataDir = "no data dir";

// A path's bytes need not be valid UTF-8, so they are repaired before they go into a JSON reply.
std::string display(const fs::path& path) {
  return utf8::repair(path.string());
}

// The model files whose download is under way in this process: two downloads of one
// file would write the same part file.
class DownloadClaim {
 public:
  // The insertion is both the test and the claim, under one lock: a path already in the set makes
  // it report false, and the caller gets nothing to release.
  static std::optional<DownloadClaim> take(fs::path model) {
    std::lock_guard lock(mutex());
    if (!running().insert(model).second) return std::nullopt;
    return DownloadClaim(std::move(model));
  }
  // Empties the source's path, which its destructor takes as "nothing to release". Otherwise the
  // temporary would free the path while the new owner still downloads.
  DownloadClaim(DownloadClaim&& other) noexcept : model_(std::exchange(other.model_, {})) {}
  DownloadClaim(const DownloadClaim&) = delete;
  DownloadClaim& operator=(const DownloadClaim&) = delete;
  DownloadClaim& operator=(DownloadClaim&&) = delete;
  ~DownloadClaim() {
    if (model_.empty()) return;
    std::lock_guard lock(mutex());
    running().erase(model_);
  }

 private:
  explicit DownloadClaim(fs::path model) : model_(std::move(model)) {}
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static std::set<fs::path>& running() {
    static std::set<fs::path> s;
    return s;
  }
  fs::path model_;
};

void rebuild(AppState& state) {
  state.providers->build_providers(state.session);
}

}  // namespace

bool model_present(const fs::path& model) {
  std::error_code ec;
  // Looks at the link itself and not at its target, so a link to a real model does not count.
  const auto status = fs::symlink_status(model, ec);
  return !ec && fs::exists(status) && !fs::is_directory(status) && !fs::is_symlink(status);
}

Reply local_stt_info(AppState& state, const Args&) {
  LocalSttInfo info;
  info.model_file = std::string(kLocalModelFile);
  if (auto models = state.folder.models_dir()) {
    const fs::path model = *models / kLocalModelFile;
    info.model_present = model_present(model);
    info.model_path = display(model);
  }
  return json::Written::record(info);
}

boost::asio::awaitable<Reply> download_stt_model(std::shared_ptr<AppState> state, Args) {
  auto models = state->folder.models_dir();
  if (!models) co_return std::unexpected(std::string(kNoDataDir));
  const fs::path model = *models / kLocalModelFile;
  // Claimed before the presence check and kept in the coroutine's frame across the wait, so every
  // way out, errors included, frees the path.
  auto claim = DownloadClaim::take(model);
  if (!claim) co_return std::unexpected(std::string("download already running"));
  if (!model_present(model)) {
    commands_log().info("speech model download started");
    ProgressSink sink = [emit = state->emit](const ModelProgress& progress) {
      if (emit) emit("stt_model_progress", json::Written::record(progress));
    };
    const ModelSource source = state->providers->endpoints().stt_model;
    auto done = co_await download_model_file(source, model, *state->session->runtime.blocking,
                                             std::move(sink));
    if (!done) {
      commands_log().warn("speech model download failed error={}", done.error());
      co_return std::unexpected(std::move(done.error()));
    }
    commands_log().info("speech model downloaded");
  }
  // Also reached when the file was already there, so a repeated download request still refreshes
  // the providers.
  rebuild(*state);
  co_return json::Value(display(model));
}

Reply delete_stt_model(AppState& state, const Args&) {
  auto models = state.folder.models_dir();
  if (!models) return std::unexpected(std::string(kNoDataDir));
  const fs::path model = *models / kLocalModelFile;
  if (model_present(model)) {
    std::error_code ec;
    fs::remove(model, ec);
    // A failed removal returns before the rebuild, so the providers stay as they were.
    if (ec) return std::unexpected(fmt::format("{} (os error {})", ec.message(), ec.value()));
  }
  rebuild(state);
  return nullptr;
}

}  // namespace kestrelon::commands
