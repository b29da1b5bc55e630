#include "shell/settings_change.hpp"

#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "core/blocking_pool.hpp"
#include "core/utf8.hpp"
#include "providers/viewer_queue.hpp"
#include "session/clips/clips.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/hotkeys/hotkeys_file.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "shell/settings_file.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace {

bool providers_differ(const SessionSettings& a, const SessionSettings& b) {
  return a.writer != b.writer || a.speaker != b.speaker || a.speaker_auto != b.speaker_auto ||
         a.stt != b.stt || a.viewer_triggers != b.viewer_triggers ||
         a.viewer_channel != b.viewer_channel;
}

bool clips_differ(const SessionSettings& a, const SessionSettings& b) {
  return a.clip_ffmpeg != b.clip_ffmpeg || a.clip_seconds != b.clip_seconds;
}

bool blank(std::string_view s) {
  return utf8::trim(s).empty();
}

struct PendingMute {
  std::string channel;
  bool muted = false;
  // Read when the change was made (the key store had answered); else read before it is
  // sent, on the key lane.
  bool token_read = false;
  std::optional<std::string> token = std::nullopt;
};

}  // namespace

struct ViewerMuteSyncs {
  std::mutex mutex;
  std::deque<PendingMute> pending;
  // A task is sending the pending changes; it ends when none is left.
  bool sending = false;
};

namespace {

// Made once for the program; change_settings runs on more than one thread.
std::shared_ptr<ViewerMuteSyncs> viewer_mutes(AppState& state) {
  static std::mutex made;
  std::lock_guard lock(made);
  if (!state.viewer_mutes) state.viewer_mutes = std::make_shared<ViewerMuteSyncs>();
  return state.viewer_mutes;
}

// A task that ends early (a failure, or the program stops) leaves the next change to
// start another.
struct EndsSending {
  explicit EndsSending(ViewerMuteSyncs& s) : syncs(s) {}
  EndsSending(const EndsSending&) = delete;
  EndsSending& operator=(const EndsSending&) = delete;
  ~EndsSending() {
    if (drained) return;
    std::lock_guard lock(syncs.mutex);
    syncs.sending = false;
  }
  ViewerMuteSyncs& syncs;
  bool drained = false;
};

// The relay's task that sends the pending mute changes one after another, then ends. A
// token not read yet is read on the key lane (when there is one): a keyring that has not
// answered yet holds neither the caller nor the runtime.
boost::asio::awaitable<void> relay_mute_sync(std::shared_ptr<ProviderSetup> providers,
                                             std::shared_ptr<BlockingPool> key_lane,
                                             std::shared_ptr<ViewerMuteSyncs> syncs) {
  auto read = [&providers] { return provider_key(providers->keys(), KeyKind::relay); };
  EndsSending ends{*syncs};
  for (;;) {
    PendingMute mute;
    {
      std::lock_guard lock(syncs->mutex);
      if (syncs->pending.empty()) {
        syncs->sending = false;
        ends.drained = true;
        co_return;
      }
      mute = std::move(syncs->pending.front());
      syncs->pending.pop_front();
    }
    if (!mute.token_read) {
      if (key_lane) {
        mute.token = co_await key_lane->run(read);
      } else {
        mute.token = read();
      }
    }
    if (!mute.token) continue;
    std::shared_ptr<ViewerQueue> queue;
    try {
      queue = std::make_shared<HostedViewerQueue>(hosted_base_url(providers->endpoints()),
                                                  *mute.token, mute.channel);
    } catch (const std::exception&) {
      continue;
    }
    auto sent = co_await queue->set_muted(mute.muted);
    if (!sent)
      shell_log().warn("relay mute sync failed error={} muted={}", sent.error().text(), mute.muted);
  }
}

// Tells the hosted service to hold back (muted) or pass on the channel's viewer requests,
// in a task of the session's, after the changes made before it; nothing without a device
// token. A failed request only logs.
void sync_viewer_mute(AppState& state, std::string_view channel, bool muted) {
  const std::string_view id = utf8::trim(channel);
  if (id.empty()) return;
  PendingMute mute{.channel = std::string(id), .muted = muted};
  if (!state.key_lane || state.providers->keys().has_read()) {
    mute.token = provider_key(state.providers->keys(), KeyKind::relay);
    if (!mute.token) return;
    mute.token_read = true;
  }
  auto syncs = viewer_mutes(state);
  {
    std::lock_guard lock(syncs->mutex);
    syncs->pending.push_back(std::move(mute));
    if (syncs->sending) return;
    syncs->sending = true;
  }
  if (!spawn_session_task(state.session, "relay mute sync",
                          relay_mute_sync(state.providers, state.key_lane, syncs))) {
    std::lock_guard lock(syncs->mutex);
    syncs->sending = false;
  }
}

}  // namespace

std::optional<ViewerMute> viewer_mute_change(const SessionSettings& old_settings,
                                             const SessionSettings& new_settings) {
  if (old_settings.viewer_triggers == new_settings.viewer_triggers &&
      old_settings.viewer_channel == new_settings.viewer_channel)
    return std::nullopt;
  if (old_settings.viewer_triggers && !new_settings.viewer_triggers)
    return ViewerMute{old_settings.viewer_channel, true};
  if (new_settings.viewer_triggers && !blank(new_settings.viewer_channel))
    return ViewerMute{new_settings.viewer_channel, false};
  return std::nullopt;
}

std::expected<void, std::string> change_settings(AppState& state, const SessionSettings& next,
                                                 SettingsChangeOptions options) {
  Session& session = *state.session;
  auto rebuild_providers = [&state] { state.providers->build_providers(state.session); };
  const SessionSettings before = settings_snapshot(session);
  if (auto updated = update_settings(session, next); !updated) {
    if (options.keys_changed) rebuild_providers();
    return std::unexpected(format_session_error(updated.error()));
  }
  if (auto saved = save_settings(state.folder, next); !saved) {
    // The page shows the old values again and the next start reads the old file: the
    // session runs them too.
    if (auto restored = update_settings(session, before); !restored)
      shell_log().warn("settings not restored after a failed save error={}",
                       format_session_error(restored.error()));
    if (options.keys_changed) rebuild_providers();
    return saved;
  }

  if (options.keys_changed || providers_differ(before, next)) {
    rebuild_providers();
  } else if (clips_differ(before, next)) {
    set_clip_config(session, build_clip_config(state.folder, next, &state.providers->ffmpeg()));
  }
  if (auto mute = viewer_mute_change(before, next))
    sync_viewer_mute(state, mute->channel, mute->muted);
  if (before.preset_id != next.preset_id)
    remap_hotkeys_file(state.folder, state.hotkeys, state.api_port, session, before.preset_id,
                       next.preset_id);
  return {};
}

}  // namespace kestrelon
