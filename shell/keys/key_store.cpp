#include "shell/keys/key_store.hpp"

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include <spdlog/logger.h>

#include "core/utf8.hpp"
#include "shell/env_text.hpp"
#include "shell/shell_log.hpp"

namespace kestrelon {

namespace {

constexpr std::string_view kNoBackend = "no credential store on this system";

bool blank(std::string_view text) {
  return utf8::trim(text).empty();
}

KeyKnowledge known_absent() {
  return {KeyKnowledge::State::absent, std::nullopt};
}

}  // namespace

// The one read of the credential store that every copy of a KeyStore shares.
class KeyCache {
 public:
  // Held while the back end is asked: one read or write at a time, and a reader that
  // finds no cache waits for the read in progress instead of starting another.
  std::mutex load_mutex;

  // The cache, once there is one.
  std::optional<KeySnapshot> cached() {
    std::lock_guard lock(data_mutex_);
    return data_;
  }

  // Reads the back end; the caller holds load_mutex. A read that answers replaces what
  // was known; one that cannot tell (locked, refused, no answer) only adds the entries it
  // could read, and every other kind keeps what the last answer said: a keyring that
  // locks after a minute has not taken its keys away. True when the keys (not the
  // keyring's state) are not what they were before (there was a cache).
  bool load(CredentialStore* backend) {
    KeyringRead read = backend != nullptr
                           ? backend->read_all()
                           : KeyringRead{KeyringState::refused, {}, std::string(kNoBackend)};
    if (backend != nullptr && read.state != KeyringState::open) {
      shell_log().warn("keyring not read state={} error={}", keyring_state_name(read.state),
                       read.error);
    }
    const bool answered = read.state == KeyringState::open;
    const std::optional<KeySnapshot> before = cached();
    KeySnapshot next;
    next.keyring = read.state;
    if (!answered) next.reason = std::move(read.error);
    for (const KeyKind kind : kAllKeyKinds) {
      const std::size_t at = static_cast<std::size_t>(kind);
      KeyKnowledge& knowledge = next.kinds[at];
      if (answered) {
        knowledge = known_absent();
      } else if (before) {
        knowledge = before->kinds[at];
      }
      for (auto& [user, secret] : read.secrets) {
        if (user != key_kind_entry(kind)) continue;
        // A blank entry is no key, but it tells that the kind is not stored otherwise.
        knowledge = blank(secret) ? known_absent()
                                  : KeyKnowledge{KeyKnowledge::State::present, std::move(secret)};
        break;
      }
    }
    const bool changed = before.has_value() && before->kinds != next.kinds;
    {
      std::lock_guard lock(data_mutex_);
      data_ = std::move(next);
    }
    read_.notify_all();
    return changed;
  }

  bool has() {
    std::lock_guard lock(data_mutex_);
    return data_.has_value();
  }

  void set_listener(std::function<void()> changed) {
    std::lock_guard lock(data_mutex_);
    listener_ = std::move(changed);
  }
  std::function<void()> listener() {
    std::lock_guard lock(data_mutex_);
    return listener_;
  }

  // Waits at most `limit` for a first read; false when there is none by then.
  bool wait_cached(std::chrono::milliseconds limit) {
    std::unique_lock lock(data_mutex_);
    return read_.wait_for(lock, limit, [this] { return data_.has_value(); });
  }

  // After a write that succeeded; the caller holds load_mutex. False when there is no
  // cache to change.
  bool learn(KeyKind kind, KeyKnowledge knowledge) {
    std::lock_guard lock(data_mutex_);
    if (!data_) return false;
    data_->kinds[static_cast<std::size_t>(kind)] = std::move(knowledge);
    return true;
  }

  void set_read_listener(std::function<void()> read) {
    std::lock_guard lock(data_mutex_);
    read_listener_ = std::move(read);
  }
  // Tells the read listener of a read that has ended; no lock may be held.
  void tell_read() {
    std::function<void()> listener;
    {
      std::lock_guard lock(data_mutex_);
      listener = read_listener_;
    }
    if (listener) listener();
  }

  // Waits for the first read when there is none yet.
  KeySnapshot ensure(CredentialStore* backend) {
    if (auto now = cached()) return std::move(*now);
    {
      std::lock_guard load_lock(load_mutex);
      if (auto now = cached()) return std::move(*now);
      load(backend);
    }
    tell_read();
    return *cached();
  }

 private:
  std::mutex data_mutex_;
  std::condition_variable read_;
  std::optional<KeySnapshot> data_;      // under data_mutex_
  std::function<void()> listener_;       // under data_mutex_
  std::function<void()> read_listener_;  // under data_mutex_
};

std::unique_ptr<CredentialWatch> CredentialStore::watch_returns(std::function<void()>) {
  return nullptr;
}

std::string_view keyring_state_name(KeyringState state) {
  switch (state) {
    case KeyringState::open:
      return "open";
    case KeyringState::locked:
      return "locked";
    case KeyringState::refused:
      return "refused";
    case KeyringState::no_answer:
      return "no_answer";
  }
  return "refused";
}

std::string key_label(KeyKind kind) {
  return "Kestrelon: " + std::string(key_kind_entry(kind));
}

std::optional<std::string> key_from_environment(std::optional<std::string_view> value) {
  if (!value || !utf8::is_valid(*value) || blank(*value)) return std::nullopt;
  return std::string(*value);
}

KeyVariables KeyVariables::take_from_environment() {
  KeyVariables taken;
  for (const KeyKind kind : kAllKeyKinds) {
    const std::string variable(key_kind_env(kind));
    taken.values_[static_cast<std::size_t>(kind)] = env_text(variable.c_str());
    ::unsetenv(variable.c_str());
  }
  return taken;
}

const std::optional<std::string>& KeyVariables::value(KeyKind kind) const {
  return values_[static_cast<std::size_t>(kind)];
}

KeyStore::KeyStore(std::shared_ptr<CredentialStore> backend,
                   std::shared_ptr<const KeyVariables> variables)
    : backend_(std::move(backend)),
      variables_(std::move(variables)),
      cache_(std::make_shared<KeyCache>()) {}

std::optional<std::string> KeyStore::env_value(KeyKind kind) const {
  if (variables_) return key_from_environment(variables_->value(kind));
  const std::string variable(key_kind_env(kind));
  return key_from_environment(env_text(variable.c_str()));
}

std::optional<std::string> KeyStore::read_key(KeyKind kind) const {
  if (auto chosen = env_value(kind)) return chosen;
  return std::move(snapshot().kinds[static_cast<std::size_t>(kind)].value);
}

KeySnapshot KeyStore::snapshot() const {
  KeySnapshot now = cache_->ensure(backend_.get());
  for (const KeyKind kind : kAllKeyKinds) {
    if (auto chosen = env_value(kind)) {
      now.kinds[static_cast<std::size_t>(kind)] = {KeyKnowledge::State::present, std::move(chosen)};
    }
  }
  return now;
}

bool KeyStore::wait_first_read(std::chrono::milliseconds limit) const {
  return cache_->wait_cached(limit);
}

bool KeyStore::has_read() const {
  return cache_->has();
}

void KeyStore::on_change(std::function<void()> changed) const {
  cache_->set_listener(std::move(changed));
}

void KeyStore::on_read(std::function<void()> read) const {
  cache_->set_read_listener(std::move(read));
}

std::unique_ptr<CredentialWatch> KeyStore::watch_returns(std::function<void()> returned) const {
  if (!backend_) return nullptr;
  return backend_->watch_returns(std::move(returned));
}

void KeyStore::announce(bool changed) const {
  if (changed) {
    if (const std::function<void()> listener = cache_->listener()) listener();
  }
  cache_->tell_read();
}

void KeyStore::refresh() const {
  bool changed = false;
  {
    std::lock_guard lock(cache_->load_mutex);
    changed = cache_->load(backend_.get());
  }
  announce(changed);
}

std::expected<void, std::string> KeyStore::store_key(KeyKind kind, std::string_view value) const {
  const std::string_view trimmed = utf8::trim(value);
  if (trimmed.empty()) return delete_key(kind);
  if (trimmed.size() > kMaxKeyBytes)
    return std::unexpected("the key is too long (more than " + std::to_string(kMaxKeyBytes) +
                           " bytes)");
  if (!backend_) return std::unexpected(std::string(kNoBackend));
  std::lock_guard lock(cache_->load_mutex);
  auto written = backend_->write(key_kind_entry(kind), key_label(kind), trimmed);
  if (!written) {
    shell_log().warn("key not stored kind={} error={}", key_kind_name(kind), written.error());
    return written;
  }
  settle(kind, {KeyKnowledge::State::present, std::string(trimmed)});
  return written;
}

std::expected<void, std::string> KeyStore::delete_key(KeyKind kind) const {
  if (!backend_) return std::unexpected(std::string(kNoBackend));
  std::lock_guard lock(cache_->load_mutex);
  auto removed = backend_->remove(key_kind_entry(kind));
  if (!removed) {
    shell_log().warn("key not deleted kind={} error={}", key_kind_name(kind), removed.error());
    return removed;
  }
  settle(kind, known_absent());
  return removed;
}

void KeyStore::settle(KeyKind kind, KeyKnowledge knowledge) const {
  // A keyring that has just taken a write answers again: what it holds besides is read
  // anew rather than left as it was last known, and what the write itself tells holds
  // whatever that read says.
  const std::optional<KeySnapshot> before = cache_->cached();
  if (!before || before->keyring != KeyringState::open) cache_->load(backend_.get());
  cache_->learn(kind, std::move(knowledge));
}

std::expected<void, std::string> KeyStore::unlock() const {
  if (!backend_) return std::unexpected(std::string(kNoBackend));
  std::expected<void, std::string> unlocked;
  bool changed = false;
  {
    std::lock_guard lock(cache_->load_mutex);
    unlocked = backend_->unlock();
    if (!unlocked) shell_log().warn("keyring not unlocked error={}", unlocked.error());
    // Read again even after a refusal: the keyring may have been unlocked meanwhile.
    changed = cache_->load(backend_.get());
  }
  announce(changed);
  return unlocked;
}

}  // namespace kestrelon
