// The hosted account's commands: the account status, registering this computer, the
// e-mail sign-in (or attaching an address to the linked account), linking by restore
// key, rotating the restore key, the account's devices and signing this device out;
// and the steps they share: the status check and the completion of a sign-in.
//
// The device token and the restore key are secrets: nothing here logs them or puts them
// into an error text. Each call builds its own client with a 20 s whole-request limit.
//
// Thread safety: the task bodies run on the session's runtime and take no lock of their
// own across a wait; their key-store calls and sign-in completions go to the session's
// blocking pool. Two of them may overlap, and the key store and the settings then keep
// whatever was written last. cloud_unlink runs on the main thread.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "providers/hosted_account_records.hpp"
#include "shell/keys/key_store.hpp"

namespace kestrelon::commands {

inline constexpr std::string_view kNotLinked = "not linked";
inline constexpr std::string_view kSignedOut = "this device was signed out of Kestrelon Cloud";
inline constexpr std::string_view kWrongCode = "that code isn't right";
// The own-key writer that a hosted writer becomes when this device is signed out.
inline constexpr std::string_view kUnlinkedWriterModel = "claude-haiku-4-5";

// Who this device belongs to. Without a device token nothing is sent; otherwise GET
// /v1/me with the token. A refused token ("unauthorized") is deleted from the store and
// reported as signed out. Every failure goes into the record's `error`; never fails.
// While the key store cannot tell whether the device token or the restore key is stored,
// `keyring` names the keyring's state (and `linked` is false unless a token was found).
boost::asio::awaitable<CloudStatus> fetch_cloud_status(std::shared_ptr<AppState> state);

// Why a sign-in is refused while the keyring's state is `keyring` (not open) and the
// device token or the restore key may be stored unread: plain words and what to do.
std::string sign_in_refusal(KeyringState keyring);

// Completes a sign-in (refused, storing nothing, while the key store cannot tell whether
// a device token or restore key is stored): stores the bound's device token and, when it has one,
// its restore key; switches writer and speaker to the hosted ones with the automatic speaker off
// (change_settings, the keys changed: the providers are rebuilt with the new token even
// when the settings are refused or not saved). Stops at the first failure with its text;
// what was stored by then stays stored. Blocking (credential store, settings file): never
// on the runtime's threads.
std::expected<void, std::string> apply_bound(AppState& state, const Bound& bound);

// Task bodies (see the table of commands). The three that sign this computer in
// (register, an e-mail code without a device token, redeem) reply sign_in_refusal
// before anything is sent while the key store cannot tell what it holds.
boost::asio::awaitable<Reply> cloud_status(std::shared_ptr<AppState> state, Args args);
boost::asio::awaitable<Reply> cloud_register(std::shared_ptr<AppState> state, Args args);
// `email`: text. Null.
boost::asio::awaitable<Reply> cloud_email_start(std::shared_ptr<AppState> state, Args args);
// `email`, `code`: texts; `marketingOptIn`: bool. With a device token held the address is
// attached to this device's account and nothing stored changes.
boost::asio::awaitable<Reply> cloud_email_verify(std::shared_ptr<AppState> state, Args args);
// `restoreKey`: text. The key as typed (trimmed) is stored after the sign-in.
boost::asio::awaitable<Reply> cloud_redeem(std::shared_ptr<AppState> state, Args args);
// The new restore key, as a JSON text.
boost::asio::awaitable<Reply> cloud_rotate_restore_key(std::shared_ptr<AppState> state, Args args);
// The service's device list, passed on as it came.
boost::asio::awaitable<Reply> cloud_devices(std::shared_ptr<AppState> state, Args args);
// `deviceId`: text, sent as one path segment. Null.
boost::asio::awaitable<Reply> cloud_revoke_device(std::shared_ptr<AppState> state, Args args);

// Main thread: deletes the device token (the restore key stays), turns a hosted writer
// into the own-key writer and lets a hosted speaker be chosen automatically
// (change_settings, the keys changed: no provider keeps the token, even when the
// settings are refused or not saved). Null.
Reply cloud_unlink(AppState& state, const Args& args);

}  // namespace kestrelon::commands
