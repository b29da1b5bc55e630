// The stored secrets: the provider keys, the OBS password and the hosted service's two
// tokens. They live only in the platform's credential store, never in one of our files,
// and each can be overridden by its environment variable.
//
// CredentialStore is the platform layer (one entry per user name under the service
// `com.fernhollow.kestrelon`); on Linux it is the Secret Service (secret_service.hpp).
// KeyStore is the one way the rest of the program reads, stores and deletes a key. It
// reads the credential store once, all entries in one go, and keeps what it learned
// (each kind present, absent or unknown) until a key is stored or deleted or refresh()
// is called: a keyring that does not answer costs one wait, not one wait a key. Only a
// read that answers changes what is known of a kind; one that cannot tell (locked,
// refused, no answer) changes the keyring's state beside the keys last known. Whoever
// holds what was read (the providers) hears when a later read changes the keys.
//
// Thread safety: every call may come from any thread. Copies of a KeyStore share one
// cache. read_key and snapshot wait only for the very first read (none is in progress
// afterwards without a cache to answer from), has_read never waits; refresh, store_key,
// delete_key and unlock talk to the credential store and may wait up to its limits, so
// they belong on the key lane. Locks: the cache's load mutex, then its data mutex; the
// back end serialises its own calls; the change listener is called with neither held.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/enums.hpp"

namespace kestrelon {

// Far above any key, password or token: a longer value is refused before it is stored.
inline constexpr std::size_t kMaxKeyBytes = 4096;

// What the keyring last said as a whole. `open`: every kind is known (present or
// absent). Otherwise the kinds not found present keep what the last read that answered
// said of them, and are unknown when none has: `locked` (some of our entries, or the
// keyring, need unlocking), `refused` (the keyring answered with an error, or there is
// none to ask), `no_answer` (it did not answer within the limit).
enum class KeyringState : std::uint8_t { open, locked, refused, no_answer };
std::string_view keyring_state_name(KeyringState state);

// One read of every entry of ours.
struct KeyringRead {
  KeyringState state = KeyringState::open;
  // The secret of each readable entry by user name.
  std::vector<std::pair<std::string, std::string>> secrets;
  // When not open: why, in the credential store's own words made plain (never a secret).
  std::string error;
};

// A watch on the credential store, as long as it lives (see watch_returns).
class CredentialWatch {
 public:
  virtual ~CredentialWatch() = default;
};

// The platform's credential store. Error texts describe the failure and never hold a
// secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // Every entry of ours in one request, bounded by one limit.
  virtual KeyringRead read_all() = 0;
  // Creates or replaces the entry; `label` is what a keyring browser shows. A locked
  // keyring is unlocked first the platform's way (its own prompt).
  virtual std::expected<void, std::string> write(std::string_view user, std::string_view label,
                                                 std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds; a locked keyring is unlocked first,
  // as for a write. Succeeds only when the entry is no longer stored.
  virtual std::expected<void, std::string> remove(std::string_view user) = 0;
  // Asks the platform to unlock whatever holds our locked entries (its own prompt, where
  // the desktop has one). Fails with plain words when the user dismisses the prompt, the
  // platform refuses, or an entry of ours stays locked.
  virtual std::expected<void, std::string> unlock() = 0;
  // Calls `returned`, from a thread of the watch's own, each time a keyring takes the
  // store's place anew (one starts where none ran, or another replaces the one that ran)
  // until the watch is dropped; none where the platform cannot tell.
  virtual std::unique_ptr<CredentialWatch> watch_returns(std::function<void()> returned);
};

// What the KeyStore knows of one kind.
struct KeyKnowledge {
  enum class State : std::uint8_t { present, absent, unknown };
  State state = State::unknown;
  std::optional<std::string> value;  // when present
  bool operator==(const KeyKnowledge&) const = default;
};

// What the KeyStore knows of every kind, in the order of kAllKeyKinds.
struct KeySnapshot {
  KeyringState keyring = KeyringState::open;
  // Why the keyring could not tell (KeyringRead::error); empty when it is open.
  std::string reason;
  std::array<KeyKnowledge, kAllKeyKinds.size()> kinds;
  bool operator==(const KeySnapshot&) const = default;
};

// The label shown for a key's entry: "Kestrelon: <credential user name>".
std::string key_label(KeyKind kind);

// A secret from the environment wins when it is valid UTF-8 and not blank after trimming
// white space at both ends; it is then used exactly as set.
std::optional<std::string> key_from_environment(std::optional<std::string_view> value);

// The key variables as the program found them at start. Taking them removes them from
// the process's environment, so that no process started later inherits a key, not even
// one that a library starts (the web view's processes). Read-only once made: any thread.
class KeyVariables {
 public:
  // Reads every key variable (a value that is not valid UTF-8 counts as unset) and
  // removes them all from the environment. Changing the environment is not thread-safe:
  // call it at start, before any other thread runs.
  static KeyVariables take_from_environment();

  const std::optional<std::string>& value(KeyKind kind) const;

 private:
  std::array<std::optional<std::string>, kAllKeyKinds.size()> values_;
};

class KeyCache;

class KeyStore {
 public:
  // An absent back end behaves like a store that cannot be reached: reads give nothing,
  // stores and deletes fail. Without `variables` the environment is read at each call.
  explicit KeyStore(std::shared_ptr<CredentialStore> backend,
                    std::shared_ptr<const KeyVariables> variables = nullptr);

  // The environment variable (as taken, when it was) when it wins, else the stored secret when it
  // is not blank; never fails (a kind whose state is unknown reads as absent, and the
  // failure is logged once per read of the store, without any secret).
  std::optional<std::string> read_key(KeyKind kind) const;
  // Every kind as read_key sees it, with the keyring's state; the environment's kinds are
  // present whatever the keyring says.
  KeySnapshot snapshot() const;
  // Waits at most `limit` for the first read of the credential store, which another
  // thread has begun; false when it has not ended by then.
  bool wait_first_read(std::chrono::milliseconds limit) const;
  // True once the first read has ended: read_key and snapshot then answer at once.
  bool has_read() const;
  // Called after a refresh or an unlock whose read changed the keys (a kind or its
  // value; the keyring's state alone changes no key), on the thread that read. The first
  // read changes nothing (nothing was known before it), and the read that follows a store
  // or delete is the writer's to act on. One listener for every copy; a later call
  // replaces it.
  void on_change(std::function<void()> changed) const;
  // Called after each read of the whole credential store made by the first read, a
  // refresh or an unlock (whatever it found), on the thread that read, with no lock held:
  // for whoever follows the keyring's state. One listener for every copy; a later call
  // replaces it, an empty one removes it.
  void on_read(std::function<void()> read) const;
  // Watches the credential store for a keyring that comes back (watch_returns); none
  // without a back end or where the platform cannot tell.
  std::unique_ptr<CredentialWatch> watch_returns(std::function<void()> returned) const;
  // Reads the credential store again (what it learned replaces the cache when it
  // answered).
  void refresh() const;
  // Stores the trimmed value; a blank value deletes the stored key, one longer than
  // kMaxKeyBytes is refused. The environment is neither read nor changed.
  std::expected<void, std::string> store_key(KeyKind kind, std::string_view value) const;
  // Deleting a key that is not stored succeeds.
  std::expected<void, std::string> delete_key(KeyKind kind) const;
  // Asks the credential store to unlock, then reads it again.
  std::expected<void, std::string> unlock() const;

 private:
  std::optional<std::string> env_value(KeyKind kind) const;
  // Brings the cache up to date after a write that succeeded; load_mutex is held.
  void settle(KeyKind kind, KeyKnowledge knowledge) const;
  // Tells the listeners, once the load mutex is released, of a read and of whether it
  // changed the keys.
  void announce(bool changed) const;

  std::shared_ptr<CredentialStore> backend_;
  std::shared_ptr<const KeyVariables> variables_;
  std::shared_ptr<KeyCache> cache_;
};

}  // namespace kestrelon
