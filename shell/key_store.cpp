/*
 * Looks a secret up in the environment first and in the credential store second; storing and
 * deleting touch the store alone. A failed read is logged and becomes an absent key, while failed
 * writes and removals are logged and returned to the caller. Storing a blank value ends in
 * delete_key.
 */
#include "shell/key_store.hpp"

#include <cstdlib>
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

}  // namespace

std::string key_label(KeyKind kind) {
  return "Kestrelon: " + std::string(key_kind_entry(kind));
}

std::optional<std::string> key_from_environment(std::optional<std::string_view> value) {
  // Validity is checked before blank() trims the text, so the trimming here works on valid UTF-8
  // only.
  if (!value || !utf8::is_valid(*value) || blank(*value)) return std::nullopt;
  return std::string(*value);
}

KeyVariables KeyVariables::take_from_environment() {
  KeyVariables taken;
  for (const KeyKind kind : kAllKeyKinds) {
    const std::string variable(key_kind_env(kind));
    // The value has to be saved before unsetenv removes the variable.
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
    : backend_(std::move(backend)), variables_(std::move(variables)) {}

std::optional<std::string> KeyStore::read_key(KeyKind kind) const {
  std::optional<std::string> env;
  // Taken variables replace the live environment completely, so a variable set later has no effect
  // on this store.
  if (variables_) {
    env = variables_->value(kind);
  } else {
    const std::string variable(key_kind_env(kind));
    env = env_text(variable.c_str());
  }
  if (auto chosen = key_from_environment(env)) return chosen;
  // Checked after the environment, so a key set there works even without a back end.
  if (!backend_) return std::nullopt;
  auto stored = backend_->read(key_kind_entry(kind));
  if (!stored) {
    shell_log().warn("key not read kind={} error={}", key_kind_name(kind), stored.error());
    return std::nullopt;
  }
  if (!*stored || blank(**stored)) return std::nullopt;
  return std::move(**stored);
}

std::expected<void, std::string> KeyStore::store_key(KeyKind kind, std::string_view value) const {
  const std::string_view trimmed = utf8::trim(value);
  // Decided before the length check: 5000 spaces trim to nothing and delete the key instead of
  // being refused as too long.
  if (trimmed.empty()) return delete_key(kind);
  if (trimmed.size() > kMaxKeyBytes)
    return std::unexpected("the key is too long (more than " + std::to_string(kMaxKeyBytes) +
                           " bytes)");
  if (!backend_) return std::unexpected(std::string(kNoBackend));
  auto written = backend_->write(key_kind_entry(kind), key_label(kind), trimmed);
  if (!written) {
    shell_log().warn("key not stored kind={} error={}", key_kind_name(kind), written.error());
  }
  return written;
}

std::expected<void, std::string> KeyStore::delete_key(KeyKind kind) const {
  if (!backend_) return std::unexpected(std::string(kNoBackend));
  auto removed = backend_->remove(key_kind_entry(kind));
  if (!removed) {
    shell_log().warn("key not deleted kind={} error={}", key_kind_name(kind), removed.error());
  }
  return removed;
}

}  // namespace kestrelon
