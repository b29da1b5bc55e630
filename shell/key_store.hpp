// The stored secrets: the provider keys, the OBS password and the hosted service's two
// tokens. They live only in the platform's credential store, never in one of our files,
// and each can be overridden by its environment variable.
//
// CredentialStore is the platform layer (one entry per user name under the service
// `com.fernhollow.kestrelon`); on Linux it is the Secret Service (secret_service.hpp).
// KeyStore is the one way the rest of the program reads, stores and deletes a key.
//
// Thread safety: KeyStore has no state of its own beyond the shared back end; every
// call may come from any thread. Back ends serialise their own calls.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/enums.hpp"

namespace kestrelon {

// Far above any key, password or token: a longer value is refused before it is stored.
inline constexpr std::size_t kMaxKeyBytes = 4096;

// The platform's credential store. Error texts describe the failure and never hold a
// secret.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;
  // The stored secret of the entry, nothing when there is no entry.
  virtual std::expected<std::optional<std::string>, std::string> read(std::string_view user) = 0;
  // Creates or replaces the entry; `label` is what a keyring browser shows.
  virtual std::expected<void, std::string> write(std::string_view user, std::string_view label,
                                                 std::string_view secret) = 0;
  // Removing an entry that does not exist succeeds.
  virtual std::expected<void, std::string> remove(std::string_view user) = 0;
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

class KeyStore {
 public:
  // An absent back end behaves like a store that cannot be reached: reads give nothing,
  // stores and deletes fail. Without `variables` the environment is read at each call.
  explicit KeyStore(std::shared_ptr<CredentialStore> backend,
                    std::shared_ptr<const KeyVariables> variables = nullptr);

  // The environment variable (as taken, when it was) when it wins, else the stored secret when it
  // is not blank; never fails (a store failure is logged, without the secret, and reads as absent).
  std::optional<std::string> read_key(KeyKind kind) const;
  // Stores the trimmed value; a blank value deletes the stored key, one longer than
  // kMaxKeyBytes is refused. The environment is neither read nor changed.
  std::expected<void, std::string> store_key(KeyKind kind, std::string_view value) const;
  // Deleting a key that is not stored succeeds.
  std::expected<void, std::string> delete_key(KeyKind kind) const;

 private:
  std::shared_ptr<CredentialStore> backend_;
  std::shared_ptr<const KeyVariables> variables_;
};

}  // namespace kestrelon
