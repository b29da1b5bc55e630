/*
 * Translates between the page's JSON and the session's stinger functions: arguments are read into
 * typed values, the session does the work, and a failure at any step comes back as error text.
 * Listing gathers what the session knows and cannot fail. Deletion must pass the key check before
 * it touches the disk. Rendering suspends until the session has a set to answer with.
 */
#include "commands/stinger_commands.hpp"

#include <filesystem>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "session/session.hpp"
#include "session/stingers/stinger_render.hpp"
#include "session/stingers/stinger_sets.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

namespace fs = std::filesystem;

namespace {

std::string os_error_text(const std::error_code& ec) {
  return fmt::format("{} (os error {})", ec.message(), ec.value());
}

// The key comes from the page: its folder must be one folder per part, and must not
// leave the stinger folder through a link planted on the way either.
bool key_stays_under(const std::optional<fs::path>& root, const SetKey& key) {
  // Without a root, "." stands in so that the key's parts are still checked; there is then no
  // folder to compare against.
  auto dir = checked_set_dir(root.value_or(fs::path(".")), key);
  if (!dir) return false;
  if (!root) return true;
  std::error_code ec;
  const fs::path real_root = fs::weakly_canonical(*root, ec);
  if (ec) return true;  // no folder yet: nothing to remove under it
  // Resolves links in the part of the path that exists and keeps the rest as written, so a key
  // whose set is missing can still pass.
  const fs::path real_dir = fs::weakly_canonical(*dir, ec);
  if (ec) return false;
  // With root /d/stingers and a link to /d/outside, the relative path starts with ".." and the key
  // is refused.
  const fs::path relative = real_dir.lexically_relative(real_root);
  return !relative.empty() && *relative.begin() != "..";
}

}  // namespace

Reply list_stinger_sets(AppState& state, const Args&) {
  Session& session = *state.session;
  StingerSetList list;
  const auto root = stinger_root(session);
  if (root) {
    list.sets = list_stinger_set_manifests(*root);
    list.root = utf8::repair(root->string());
  }
  if (auto key = current_set_key(session)) list.current = set_key_text(*key);
  list.rendering = rendering_set_keys(session);
  return json::Written::record(list);
}

Reply delete_stinger_set(AppState& state, const Args& args) {
  auto key = args.record<SetKey>("key");
  if (!key) return std::unexpected(std::move(key.error()));
  Session& session = *state.session;
  if (!key_stays_under(stinger_root(session), *key))
    return std::unexpected(fmt::format("invalid stinger set key {}", set_key_text(*key)));
  if (auto deleted = delete_stinger_set_files(session, *key); !deleted)
    return std::unexpected(os_error_text(deleted.error()));
  return nullptr;
}

// State and arguments are taken by value because the coroutine still needs them after suspending,
// when the caller's own may be gone.
boost::asio::awaitable<Reply> render_stingers(std::shared_ptr<AppState> state, Args args) {
  auto force = args.boolean("force");
  if (!force) co_return std::unexpected(std::move(force.error()));
  auto done = co_await render_current_stinger_set(state->session, *force);
  if (!done) co_return std::unexpected(done.error().text());
  co_return json::Written::record(done->manifest);
}

}  // namespace kestrelon::commands
