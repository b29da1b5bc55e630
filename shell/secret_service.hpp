// The credential store on Linux: the Secret Service (gnome-keyring, KWallet and the
// like) reached over the session bus through libsecret.
//
// Each key is one item of the default collection with the attributes
// `service` = com.fernhollow.kestrelon and `username` = the key's credential user name,
// so `secret-tool lookup service com.fernhollow.kestrelon username cartesia_api_key`
// finds it. No session bus, no Secret Service, a locked or absent keyring: each is an
// ordinary error, and no call waits longer than the limit (a service that never
// answers, or an unlock prompt that nobody answers, is cancelled then). The session
// bus going away never ends the program.
//
// Thread safety: calls may come from any thread; they are served one at a time.
#pragma once

#include <chrono>
#include <memory>

#include "shell/key_store.hpp"

namespace kestrelon {

inline constexpr std::chrono::milliseconds kSecretServiceLimit{5000};

std::shared_ptr<CredentialStore> secret_service_store(
    std::chrono::milliseconds limit = kSecretServiceLimit);

}  // namespace kestrelon
