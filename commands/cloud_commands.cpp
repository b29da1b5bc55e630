#include "commands/cloud_commands.hpp"

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "core/enums.hpp"
#include "core/settings.hpp"
#include "core/tiers.hpp"
#include "core/utf8.hpp"
#include "providers/hosted_account.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/data_folder.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "shell/settings_change.hpp"

namespace kestrelon::commands {

namespace {

using boost::asio::awaitable;

const KeyStore& keys_of(const AppState& state) {
  return state.providers->keys();
}

// The credential store may block (a call over the session bus): its calls, and the
// settings file and provider rebuild of a sign-in, run on the key lane.
template <class F>
awaitable<std::invoke_result_t<F&>> blocking(const AppState& state, F f) {
  return state.key_lane->run(std::move(f));
}

// The device token as a request may carry it: absent when none is stored, and also when
// it holds control characters, which must never reach a header.
std::optional<std::string> device_token_now(const AppState& state) {
  return provider_key(keys_of(state), KeyKind::relay);
}

awaitable<std::optional<std::string>> device_token(std::shared_ptr<AppState> state) {
  auto read = [&state] { return device_token_now(*state); };
  co_return co_await blocking(*state, std::move(read));
}

awaitable<std::expected<void, std::string>> store_restore_key(std::shared_ptr<AppState> state,
                                                              std::string key) {
  auto store = [&] { return keys_of(*state).store_key(KeyKind::relay_restore, key); };
  co_return co_await blocking(*state, std::move(store));
}

// A client of its own for one call; Http when it cannot be made (its trust store).
ProviderResult<std::unique_ptr<HostedAccountClient>> account_client(const AppState& state) {
  try {
    return std::make_unique<HostedAccountClient>(hosted_base_url(state.providers->endpoints()));
  } catch (const std::exception& e) {
    return std::unexpected(ProviderError::http(e.what()));
  }
}

// The device token and a client for the commands that act on the linked account:
// "not linked" without a token.
struct Linked {
  std::string token;
  std::unique_ptr<HostedAccountClient> client;
};
awaitable<std::expected<Linked, std::string>> linked_client(std::shared_ptr<AppState> state) {
  std::optional<std::string> token = co_await device_token(state);
  if (!token) co_return std::unexpected(std::string(kNotLinked));
  auto client = account_client(*state);
  if (!client) co_return std::unexpected(client.error().text());
  co_return Linked{std::move(*token), std::move(*client)};
}

Reply failed(const ProviderError& e) {
  return std::unexpected(e.text());
}

Reply failed(std::string_view text) {
  return std::unexpected(std::string(text));
}

std::string trimmed(std::string_view text) {
  return std::string(utf8::trim(text));
}

// The keyring's state when the key store cannot tell whether the device token or the
// restore key is stored (neither found nor known to be absent); nothing when it can.
std::optional<KeyringState> account_keys_unknown(const KeyStore& keys) {
  const KeySnapshot known = keys.snapshot();
  if (known.keyring == KeyringState::open) return std::nullopt;
  for (const KeyKind kind : {KeyKind::relay, KeyKind::relay_restore}) {
    if (known.kinds[static_cast<std::size_t>(kind)].state == KeyKnowledge::State::unknown)
      return known.keyring;
  }
  return std::nullopt;
}

// A sign-in stores a new device token and restore key: while either may be stored
// unread, it would replace them, and an old restore key would be gone from this
// computer. The refusal, or nothing when signing in is safe.
awaitable<std::optional<std::string>> sign_in_refused(std::shared_ptr<AppState> state) {
  auto ask = [&state] { return account_keys_unknown(keys_of(*state)); };
  const std::optional<KeyringState> unknown = co_await blocking(*state, std::move(ask));
  if (!unknown) co_return std::nullopt;
  co_return sign_in_refusal(*unknown);
}

// The answer of a binding command once the bound was applied: the status with the new
// token.
awaitable<Reply> bound_status(std::shared_ptr<AppState> state, Bound bound) {
  auto apply = [&] { return apply_bound(*state, bound); };
  if (auto applied = co_await blocking(*state, std::move(apply)); !applied)
    co_return failed(applied.error());
  co_return json::Written::record(co_await fetch_cloud_status(std::move(state)));
}

}  // namespace

awaitable<CloudStatus> fetch_cloud_status(std::shared_ptr<AppState> state) {
  CloudStatus status;
  status.relay = hosted_base_url(state->providers->endpoints());
  auto read_restore_key = [&state] { return keys_of(*state).read_key(KeyKind::relay_restore); };
  status.restore_key = co_await blocking(*state, std::move(read_restore_key));
  auto ask_keyring = [&state] { return account_keys_unknown(keys_of(*state)); };
  if (const auto unknown = co_await blocking(*state, std::move(ask_keyring)))
    status.keyring = std::string(keyring_state_name(*unknown));
  const std::optional<std::string> token = co_await device_token(state);
  if (!token) co_return status;
  status.linked = true;

  auto client = account_client(*state);
  if (!client) {
    status.error = client.error().text();
    co_return status;
  }
  net::Request request = (*client)->status_request(*token);
  auto account = co_await (*client)->relay_request_account(std::move(request));
  if (account) {
    status.entitlement = std::move(*account);
  } else if (account.error().kind == ProviderError::Kind::MissingKey) {
    // The service no longer knows the token: this device is signed out, and the hosted
    // writer and speaker built with that token go with it. A token that the keyring
    // would not give up is still stored, and is said to be.
    auto sign_out = [&state] {
      auto removed = keys_of(*state).delete_key(KeyKind::relay);
      if (removed) state->providers->build_providers(state->session);
      return removed;
    };
    const auto removed = co_await blocking(*state, std::move(sign_out));
    status.linked = false;
    status.error = removed ? std::string(kSignedOut)
                           : fmt::format("{}, but its device token is still stored: {}", kSignedOut,
                                         removed.error());
  } else {
    status.error = account.error().text();
  }
  co_return status;
}

std::string sign_in_refusal(KeyringState keyring) {
  std::string_view head = "The keyring could not be read";
  std::string_view then = "Start the keyring and press Retry, then sign in.";
  if (keyring == KeyringState::locked) {
    head = "The keyring is locked";
    then = "Unlock it, then sign in.";
  } else if (keyring == KeyringState::no_answer) {
    head = "The keyring did not answer";
    then = "Start or unlock the keyring and press Retry, then sign in.";
  }
  return fmt::format(
      "{}: this computer's Kestrelon Cloud device token and restore key may be stored in it, "
      "and signing in now would replace them. {}",
      head, then);
}

std::expected<void, std::string> apply_bound(AppState& state, const Bound& bound) {
  const KeyStore& keys = keys_of(state);
  // The keyring may have stopped answering since the command began.
  if (const auto unknown = account_keys_unknown(keys))
    return std::unexpected(sign_in_refusal(*unknown));
  if (auto stored = keys.store_key(KeyKind::relay, bound.device_token); !stored)
    return std::unexpected(std::move(stored.error()));
  if (bound.restore_key) {
    if (auto stored = keys.store_key(KeyKind::relay_restore, *bound.restore_key); !stored)
      return std::unexpected(std::move(stored.error()));
  }
  SessionSettings settings = settings_snapshot(*state.session);
  settings.writer = WriterTier::hosted();
  settings.speaker = SpeakerTier::hosted();
  settings.speaker_auto = false;
  return change_settings(state, settings, {.keys_changed = true});
}

awaitable<Reply> cloud_status(std::shared_ptr<AppState> state, Args) {
  co_return json::Written::record(co_await fetch_cloud_status(std::move(state)));
}

awaitable<Reply> cloud_register(std::shared_ptr<AppState> state, Args) {
  if (auto refused = co_await sign_in_refused(state)) co_return failed(*refused);
  auto client = account_client(*state);
  if (!client) co_return failed(client.error());
  net::Request request = (*client)->register_request(device_label());
  auto bound = co_await (*client)->relay_request_bound(std::move(request));
  if (!bound) co_return failed(bound.error());
  co_return co_await bound_status(std::move(state), std::move(*bound));
}

awaitable<Reply> cloud_email_start(std::shared_ptr<AppState> state, Args args) {
  auto email = args.text("email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto client = account_client(*state);
  if (!client) co_return failed(client.error());
  net::Request request = (*client)->email_start_request(trimmed(*email));
  auto sent = co_await (*client)->relay_request_json(std::move(request));
  if (!sent) co_return failed(sent.error());
  co_return json::Value();
}

awaitable<Reply> cloud_email_verify(std::shared_ptr<AppState> state, Args args) {
  auto email = args.text("email");
  if (!email) co_return std::unexpected(std::move(email.error()));
  auto code = args.text("code");
  if (!code) co_return std::unexpected(std::move(code.error()));
  auto opt_in = args.boolean("marketingOptIn");
  if (!opt_in) co_return std::unexpected(std::move(opt_in.error()));

  const std::optional<std::string> token = co_await device_token(state);
  // Without a token the code signs this computer in; with one it only adds the address.
  if (!token) {
    if (auto refused = co_await sign_in_refused(state)) co_return failed(*refused);
  }
  auto client = account_client(*state);
  if (!client) co_return failed(client.error());
  std::optional<std::string_view> bearer;
  if (token) bearer = *token;
  net::Request request = (*client)->email_verify_request(trimmed(*code), device_label(),
                                                         trimmed(*email), *opt_in, bearer);
  auto bound = co_await (*client)->relay_request_bound(std::move(request));
  if (!bound) {
    if (bound.error().kind == ProviderError::Kind::MissingKey)
      co_return failed(ProviderError::status_error(401, std::string(kWrongCode)));
    co_return failed(bound.error());
  }
  // With a token held the address was added to this device's account: the reply's
  // token and restore key are not this device's to keep.
  if (token) co_return json::Written::record(co_await fetch_cloud_status(std::move(state)));
  co_return co_await bound_status(std::move(state), std::move(*bound));
}

awaitable<Reply> cloud_redeem(std::shared_ptr<AppState> state, Args args) {
  auto typed = args.text("restoreKey");
  if (!typed) co_return std::unexpected(std::move(typed.error()));
  const std::string restore_key = trimmed(*typed);
  if (auto refused = co_await sign_in_refused(state)) co_return failed(*refused);
  auto client = account_client(*state);
  if (!client) co_return failed(client.error());
  net::Request request = (*client)->redeem_request(device_label(), restore_key);
  auto bound = co_await (*client)->relay_request_bound(std::move(request));
  if (!bound) co_return failed(bound.error());
  auto apply = [&] { return apply_bound(*state, *bound); };
  if (auto applied = co_await blocking(*state, std::move(apply)); !applied)
    co_return failed(applied.error());
  // The key the user holds is the one to keep, whatever the reply carried.
  if (auto stored = co_await store_restore_key(state, restore_key); !stored)
    co_return failed(stored.error());
  co_return json::Written::record(co_await fetch_cloud_status(std::move(state)));
}

awaitable<Reply> cloud_rotate_restore_key(std::shared_ptr<AppState> state, Args) {
  auto linked = co_await linked_client(state);
  if (!linked) co_return failed(linked.error());
  net::Request request = linked->client->rotate_restore_key_request(linked->token);
  auto reply = co_await linked->client->relay_request_json(std::move(request));
  if (!reply) co_return failed(reply.error());
  const json::Value* key = reply->is_object() ? reply->find("restore_key") : nullptr;
  if (key == nullptr || !key->is_string())
    co_return failed(ProviderError::protocol("missing restore_key"));
  std::string new_key = key->as_string();
  if (auto stored = co_await store_restore_key(state, new_key); !stored)
    co_return failed(stored.error());
  co_return json::Value(std::move(new_key));
}

awaitable<Reply> cloud_devices(std::shared_ptr<AppState> state, Args) {
  auto linked = co_await linked_client(state);
  if (!linked) co_return failed(linked.error());
  net::Request request = linked->client->devices_request(linked->token);
  auto devices = co_await linked->client->relay_request_json(std::move(request));
  if (!devices) co_return failed(devices.error());
  co_return std::move(*devices);
}

awaitable<Reply> cloud_revoke_device(std::shared_ptr<AppState> state, Args args) {
  auto device_id = args.text("deviceId");
  if (!device_id) co_return std::unexpected(std::move(device_id.error()));
  auto linked = co_await linked_client(state);
  if (!linked) co_return failed(linked.error());
  net::Request request = linked->client->revoke_device_request(linked->token, *device_id);
  auto revoked = co_await linked->client->relay_request_json(std::move(request));
  if (!revoked) co_return failed(revoked.error());
  co_return json::Value();
}

Reply cloud_unlink(AppState& state, const Args&) {
  if (auto deleted = keys_of(state).delete_key(KeyKind::relay); !deleted)
    return failed(deleted.error());
  SessionSettings settings = settings_snapshot(*state.session);
  if (settings.writer.kind == WriterKind::Hosted)
    settings.writer = WriterTier::anthropic_byok(std::string(kUnlinkedWriterModel));
  if (settings.speaker.kind == SpeakerKind::Hosted) settings.speaker_auto = true;
  if (auto changed = change_settings(state, settings, {.keys_changed = true}); !changed)
    return failed(changed.error());
  return json::Value();
}

}  // namespace kestrelon::commands
