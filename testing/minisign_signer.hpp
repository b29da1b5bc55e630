// A minisign signing key made at test time, so that tests sign packages as a release
// would and then spoil signatures in the ways that matter. Not thread-safe; one per test.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace kestrelon::testing {

class MinisignSigner {
 public:
  // A fresh Ed25519 key pair with a random key id.
  MinisignSigner();

  // The ".pub" file's text (comment line and key line), and the program's configured
  // form of it (its base64).
  std::string public_key_text() const;
  std::string public_key_config() const;

  // The ".minisig" file's text of `bytes`: pre-hashed ("ED") or plain ("Ed").
  std::string sign(std::string_view bytes, std::string_view trusted_comment = "timestamp:0",
                   bool prehashed = true) const;

 private:
  std::array<std::uint8_t, 8> key_id_{};
  std::array<std::uint8_t, 32> public_{};
  std::array<std::uint8_t, 64> secret_{};
};

}  // namespace kestrelon::testing
