// The commands of the stored keys: store one, remove one, tell which are present with a
// short preview of each and what the keyring said, and ask the keyring to unlock. All
// may wait for the keyring, so they run on the key lane, never on the main thread nor on
// the blocking pool; a change rebuilds the providers so that the next line uses it. No key ever
// leaves these commands except as its preview.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "commands/command.hpp"
#include "core/enums.hpp"
#include "core/json_record.hpp"

namespace kestrelon::commands {

// One kind's entry of get_key_status.
struct KeyStatus {
  KeyKind kind = KeyKind::anthropic;
  bool present = false;
  std::optional<std::string> preview;
  // The keyring's state as last read (keyring_state_name): "open" when its answer is
  // known; otherwise a kind not present may be stored all the same.
  std::string keyring = "open";
  // Why the keyring could not tell, in plain words (it refused, did not answer or is
  // locked); none when it is open.
  std::optional<std::string> reason;
  bool operator==(const KeyStatus&) const = default;
};

// `kind` (key kind), `value` (text): stores the trimmed value (a blank one removes the
// key) and rebuilds the providers. Null, or the key store's error text.
Reply set_key(AppState& state, const Args& args);
// `kind` (key kind): removes the stored key (one that is not stored counts as removed) and
// rebuilds the providers. Null, or the key store's error text.
Reply clear_key(AppState& state, const Args& args);
// `refresh` (optional boolean): reads the keyring again first (what it finds changed
// rebuilds the providers). The seven kinds in their order, each present or not, with a
// preview and the keyring's state. Never fails.
Reply get_key_status(AppState& state, const Args& args);
// Asks the keyring to unlock (its own prompt) and reads it again (what it finds changed
// rebuilds the providers). Null, or the words of the refusal.
Reply unlock_keyring(AppState& state, const Args& args);

// What a key's preview shows, counted in characters: the first six, "…" and the last four.
// A key of ten characters or fewer would be shown whole that way, so it shows as "…"
// alone.
std::string key_preview(std::string_view value);

}  // namespace kestrelon::commands

namespace kestrelon {
template <>
struct json::Record<commands::KeyStatus> {
  using K = commands::KeyStatus;
  static constexpr std::string_view name = "KeyStatus";
  static constexpr auto fields =
      std::tuple{json::required("kind", &K::kind), json::required("present", &K::present),
                 json::optional("preview", &K::preview), json::required("keyring", &K::keyring),
                 json::optional("reason", &K::reason)};
};
}  // namespace kestrelon
