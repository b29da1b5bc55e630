#include "commands/key_commands.hpp"

#include <cstddef>
#include <utility>
#include <vector>

#include "core/utf8.hpp"
#include "shell/app_state.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"

namespace kestrelon::commands {

namespace {

constexpr std::string_view kEllipsis = "\u2026";
constexpr std::size_t kShownFirst = 6;
constexpr std::size_t kShownLast = 4;

// The byte offset of every character's start, and the size at the end.
std::vector<std::size_t> char_starts(std::string_view s) {
  std::vector<std::size_t> starts;
  for (std::size_t i = 0; i < s.size(); i += utf8::decode_at(s, i).len)
    starts.push_back(i);
  starts.push_back(s.size());
  return starts;
}

// Rebuilds the providers after a key changed; the rebuild finishes in the background.
Reply rebuilt(AppState& state) {
  (void)state.providers->build_providers(state.session);
  return nullptr;
}

}  // namespace

std::string key_preview(std::string_view value) {
  const std::vector<std::size_t> starts = char_starts(value);
  const std::size_t chars = starts.size() - 1;
  if (chars <= kShownFirst + kShownLast) return std::string(kEllipsis);
  std::string preview(value.substr(0, starts[kShownFirst]));
  preview += kEllipsis;
  preview += value.substr(starts[chars - kShownLast]);
  return preview;
}

Reply set_key(AppState& state, const Args& args) {
  auto kind = args.key_kind("kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  auto value = args.text("value");
  if (!value) return std::unexpected(std::move(value.error()));
  if (auto stored = state.providers->keys().store_key(*kind, *value); !stored)
    return std::unexpected(std::move(stored.error()));
  return rebuilt(state);
}

Reply clear_key(AppState& state, const Args& args) {
  auto kind = args.key_kind("kind");
  if (!kind) return std::unexpected(std::move(kind.error()));
  if (auto removed = state.providers->keys().delete_key(*kind); !removed)
    return std::unexpected(std::move(removed.error()));
  return rebuilt(state);
}

Reply get_key_status(AppState& state, const Args& args) {
  const json::Value* refresh = args.value().is_object() ? args.value().find("refresh") : nullptr;
  if (refresh != nullptr && !refresh->is_null()) {
    auto wanted = args.boolean("refresh");
    if (!wanted) return std::unexpected(std::move(wanted.error()));
    if (*wanted) state.providers->keys().refresh();
  }
  const KeySnapshot known = state.providers->keys().snapshot();
  const std::string keyring(keyring_state_name(known.keyring));
  std::optional<std::string> reason;
  if (known.keyring != KeyringState::open) reason = known.reason;
  std::vector<KeyStatus> statuses;
  for (const KeyKind kind : kAllKeyKinds) {
    KeyStatus status{kind, false, std::nullopt, keyring, reason};
    if (const auto& value = known.kinds[static_cast<std::size_t>(kind)].value) {
      status.present = true;
      status.preview = key_preview(*value);
    }
    statuses.push_back(std::move(status));
  }
  return json::Written::record(statuses);
}

Reply unlock_keyring(AppState& state, const Args&) {
  // Keys that were unknown and are known now reach the providers through the key
  // store's change, as a refresh's do.
  if (auto unlocked = state.providers->keys().unlock(); !unlocked)
    return std::unexpected(std::move(unlocked.error()));
  return nullptr;
}

}  // namespace kestrelon::commands
