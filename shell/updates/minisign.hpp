// Minisign public keys and signatures (Ed25519), as the updater checks packages with them.
//
// A public key is the two-line text of a minisign ".pub" file (an untrusted comment line
// and the key line), or the key line alone; the program carries its key as the base64 of
// that text. A signature is the four-line text of a ".minisig" file (untrusted comment,
// signature, trusted comment, global signature), or the base64 of that text. Both the
// plain ("Ed") and the pre-hashed ("ED", BLAKE2b-512 of the file) forms are verified, and
// the global signature over the trusted comment always is. A package file is verified as
// it is read: the pre-hashed form needs only its hash, while the plain form needs the whole
// file in memory and so takes files of at most kMaxUnhashedFileBytes.
//
// Every error text names the key or the signature, so the page reads it as a failed
// verification. Pure functions; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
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

// The largest file that a plain ("Ed") signature is verified for.
inline constexpr std::uint64_t kMaxUnhashedFileBytes = 64ull * 1024 * 1024;

// Whether `signature` is the key's signature of `bytes`, its trusted comment included.
std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::string_view bytes);

// As minisign_verify, of the file at `path`. Blocking: it reads the file.
std::expected<void, std::string> minisign_verify_file(const MinisignPublicKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& path);

// Whether the signature was made with the key and its trusted comment is the key's: what
// the comment says can then be relied on before the file itself is at hand.
std::expected<void, std::string> minisign_verify_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature);

}  // namespace kestrelon
