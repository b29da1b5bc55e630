// A credential store in memory for tests of whatever reads keys: entries by user name,
// the labels they were stored with, and a switch that makes every call fail.
// Thread-safe.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "shell/key_store.hpp"

namespace kestrelon::testing {

class MemoryCredentialStore final : public CredentialStore {
 public:
  std::expected<std::optional<std::string>, std::string> read(std::string_view user) override {
    std::lock_guard lock(mutex_);
    if (fail) return std::unexpected(std::string("store locked"));
    auto it = entries.find(std::string(user));
    if (it == entries.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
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

  // Read and changed by the test while no call is in progress.
  std::map<std::string, std::string> entries;
  std::map<std::string, std::string> labels;
  bool fail = false;

 private:
  std::mutex mutex_;
};

}  // namespace kestrelon::testing
