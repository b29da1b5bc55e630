#include "shell/settings_change.hpp"

#include <exception>
#include <memory>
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

// The relay's task of one mute change; it ends after the one request, and sends none
// without a device token. The token is read on the key lane (when there is one): a
// keyring that has not answered yet holds neither the caller nor the runtime.
boost::asio::awaitable<void> relay_mute_sync(std::shared_ptr<ProviderSetup> providers,
                                             std::shared_ptr<BlockingPool> key_lane,
                                             std::string channel, bool muted) {
  auto read = [&providers] { return provider_key(providers->keys(), KeyKind::relay); };
  std::optional<std::string> token;
  if (key_lane) {
    token = co_await key_lane->run(std::move(read));
  } else {
    token = read();
  }
  if (!token) co_return;
  std::shared_ptr<ViewerQueue> queue;
  try {
    queue = std::make_shared<HostedViewerQueue>(hosted_base_url(providers->endpoints()), *token,
                                                channel);
  } catch (const std::exception&) {
    co_return;
  }
  auto sent = co_await queue->set_muted(muted);
  if (!sent)
    shell_log().warn("relay mute sync failed error={} muted={}", sent.error().text(), muted);
}

// Tells the hosted service to hold back (muted) or pass on the channel's viewer requests,
// in a task of the session's. A failed request only logs.
void sync_viewer_mute(AppState& state, std::string_view channel, bool muted) {
  const std::string_view id = utf8::trim(channel);
  if (id.empty()) return;
  spawn_session_task(state.session, "relay mute sync",
                     relay_mute_sync(state.providers, state.key_lane, std::string(id), muted));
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
