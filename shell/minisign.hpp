// Minisign public keys and signatures (Ed25519), as the updater checks packages with them.
//
// A public key is the two-line text of a minisign ".pub" file (an untrusted comment line
// and the key line), or the key line alone; the program carries its key as the base64 of
// that text. A signature is the four-line text of a ".minisig" file (untrusted comment,
// signature, trusted comment, global signature), or the base64 of that text. Both the
// plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512 of the file) forms are verified, and
// the global signature over the trusted comment always is.
//
// Every error text names the key or the signature, so the page reads it as a failed
// verification. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrelon {

struct MinisignPublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct MinisignSignature {
  // "ED": the signature covers the BLAKE2b-512 hash of the file; "Ed": the file itself.
  bool prehashed = true;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// The key id as minisign prints it: 16 upper-case hexadecimal digits.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id);

std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text);
// The program's configured form: the base64 of the ".pub" file's text.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view base64);

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text);

// Whether `signature` is the key's signature of `bytes`, its trusted comment included.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::string_view bytes);

}  // namespace kestrelon
