// A credential store in memory for tests of whatever reads keys: entries by user name,
// the labels they were stored with, a state that every read reports (a keyring that is
// locked, refuses or does not answer gives no entries), a switch that makes every write
// fail, counts of the reads and unlock requests, and hooks that a read or an unlock calls
// before it is answered (where a test holds it, as a keyring that does not answer would).
// Thread-safe.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "shell/keys/key_store.hpp"

namespace kestrelon::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  KeyringRead read_all() override {
    if (on_read) on_read();
    std::lock_guard lock(mutex_);
    ++reads;
    if (fail) return {KeyringState::refused, {}, "store locked"};
    if (state != KeyringState::open)
      return {state, {}, "keyring " + std::string(keyring_state_name(state))};
    KeyringRead read;
    for (const auto& [user, secret] : entries)
      read.secrets.emplace_back(user, secret);
    return read;
  }
  std::expected<void, std::string> write(std::string_view user, std::string_view label,
                                         std::string_view secret) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(std::string("store locked"));
    entries[std::string(user)] = std::string(secret);
    labels[std::string(user)] = std::string(label);
    return {};
  }
  std::expected<void, std::string> remove(std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(std::string("store locked"));
    entries.erase(std::string(user));
    return {};
  }
  std::expected<void, std::string> unlock() override {
    if (on_unlock) on_unlock();
    std::lock_guard lock(mutex_);
    ++unlocks;
    if (state != KeyringState::locked) return {};
    if (refuse_unlock)
      return std::unexpected(std::string("The keyring was not unlocked: dismissed"));
    state = KeyringState::open;
    return {};
  }

  // Read and changed by the test while no call is in progress.
  std::map<std::string, std::string> entries;
  std::map<std::string, std::string> labels;
  bool fail = false;
  KeyringState state = KeyringState::open;
  bool refuse_unlock = false;
  int reads = 0;
  int unlocks = 0;
  // Called outside the store's lock; set before the store is used.
  std::function<void()> on_read;
  std::function<void()> on_unlock;

 private:
  std::mutex mutex_;
};

}  // namespace kestrelon::testing
