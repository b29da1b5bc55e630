// Rendering the stinger set of the active setup (speaker, voice, persona, preset): the
// writer writes a handful of short reactions per important event of the preset, the
// speaker renders each to a WAV file, each is decoded (a reply that is not audio fails
// the render), the set is written to disk and loaded into the session's stinger library.
// Also the session's ends of the set storage: deleting a set and listing the renders in
// progress.
//
// Tasks: one asynchronous task per render, beside the main loop; the set's key text sits
// in the session's `stingers.renders` while it runs, which keeps two renders of one
// set apart. No session lock is held while the writer or the speaker works; decoding a
// loaded set and writing files run on the blocking pool.
//
// Thread safety: the operations may be called from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "core/content.hpp"
#include "core/stinger_set.hpp"
#include "session/session.hpp"

namespace kestrelon {

// Stingers per event: the setting held to 1..6.
unsigned stinger_count_per_event(std::uint8_t setting);

// The (event id, description) pairs that get stingers: high or urgent events with a
// description, never "custom", in event id order.
std::vector<std::pair<std::string, std::string>> stinger_set_events(const GamePreset& preset);

// The writer's request for the reactions to one event.
std::string stinger_user_prompt(unsigned count, std::string_view description);

// What a render started for the current setup came to.
struct StingerRenderDone {
  SetManifest manifest;
  // The set was already on disk and only loaded.
  bool loaded_only = false;
};

// The render of the current setup's set, steps and entries included, without the closing
// "Stinger render: {}" entry of a failure. `force` renders again a set already on disk.
boost::asio::awaitable<SessionResult<StingerRenderDone>> render_current_stinger_set(
    std::shared_ptr<Session> session, bool force);
// The same for a given key below the given folder. A render of that set already under
// way refuses it with "that set is already rendering".
boost::asio::awaitable<SessionResult<StingerRenderDone>> render_stinger_set(
    std::shared_ptr<Session> session, std::filesystem::path root, SetKey key, bool force);
// The same, but nothing (and no entry) when a render of that set is already under way.
boost::asio::awaitable<SessionResult<std::optional<StingerRenderDone>>> render_unless_rendering(
    std::shared_ptr<Session> session, std::filesystem::path root, SetKey key, bool force);

// The background task that the main loop starts when the current set is missing; every
// outcome goes to the activity log. When the set is rendering already, it leaves it to
// that render, without an entry.
boost::asio::awaitable<void> render_stinger_set_auto(std::shared_ptr<Session> session);

// Loads the set from disk into the session's library on the blocking pool and waits;
// the outcome is not looked at.
boost::asio::awaitable<void> load_rendered_set(std::shared_ptr<Session> session,
                                               std::filesystem::path root, SetKey key);

// Removes the set from disk and from the library, reports it and asks the main loop to
// reload the current setup's set. Blocks for the file work.
std::expected<void, std::error_code> delete_stinger_set_files(Session& session, const SetKey& key);
std::vector<std::string> rendering_set_keys(Session& session);

// The session hooks of stinger sets: set folder, manifest check, automatic render.
void install_stinger_hooks(SessionHooks& hooks);

}  // namespace kestrelon
