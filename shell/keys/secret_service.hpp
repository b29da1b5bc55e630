// The credential store on Linux: the Secret Service (gnome-keyring, KWallet and the
// like) reached over the session bus through libsecret.
//
// Each key is one item of the default collection with the attributes
// `service` = com.fernhollow.kestrelon and `username` = the key's credential user name,
// so `secret-tool lookup service com.fernhollow.kestrelon username cartesia_api_key`
// finds it; reading finds all of them in one search, in every collection. An entry of
// ours that is locked (or lies in a locked collection, whose items may then show only
// hashed attributes) makes the read say the keyring is locked, never that the key is
// absent; a removal or an unlock opens what holds the locked entries through the
// keyring's own prompt. No session bus, no Secret Service,
// a locked or absent keyring: each is an ordinary error, and no call waits longer than
// the limit (a service that never answers is cancelled then), except for the user's
// answer to an unlock prompt, which is given the prompt limit. The session bus going
// away never ends the program. A watch of keyrings that come back follows the service's
// name on the bus (a new owner of org.freedesktop.secrets).
//
// Thread safety: calls may come from any thread; they are served one at a time (across
// every store of the process), each on the stores' own GLib main context (never the GTK
// main thread's). A keyring started again while the program runs is reached at its new
// owner by the next call. A watch runs on a thread and a main context of its own, which
// its end stops and joins.
#pragma once

#include <chrono>
#include <memory>

#include "shell/keys/key_store.hpp"

namespace kestrelon {

inline constexpr std::chrono::milliseconds kSecretServiceLimit{5000};
// Long enough to type a keyring's password into its prompt.
inline constexpr std::chrono::milliseconds kUnlockPromptLimit{120000};

std::shared_ptr<CredentialStore> secret_service_store(
    std::chrono::milliseconds limit = kSecretServiceLimit);
std::shared_ptr<CredentialStore> secret_service_store(std::chrono::milliseconds limit,
                                                      std::chrono::milliseconds prompt_limit);

}  // namespace kestrelon
