/*
 * Creates an Ed25519 key pair with libsodium and writes its public key and signatures in
 * minisign's text format. The constructor fills the key id and both keys, and the other methods
 * only read them. The same key id goes into the public key and into each signature, which lets a
 * verifier pair the two.
 */
#include "testing/minisign_signer.hpp"

#include <sodium.h>

#include <stdexcept>
#include <vector>

#include "core/base64.hpp"

namespace kestrelon::testing {

namespace {

std::string_view as_text(const std::uint8_t* p, std::size_t n) {
  return {reinterpret_cast<const char*>(p), n};
}

}  // namespace

MinisignSigner::MinisignSigner() {
  // sodium_init() returns 1 when the library is already initialised, so only a negative result is
  // a failure.
  if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised");
  crypto_sign_keypair(public_.data(), secret_.data());
  randombytes_buf(key_id_.data(), key_id_.size());
}

std::string MinisignSigner::public_key_text() const {
  // Tag, key id and key make 2 + 8 + 32 = 42 bytes, which base64 turns into 56 characters.
  std::string raw = "Ed";
  raw += as_text(key_id_.data(), key_id_.size());
  raw += as_text(public_.data(), public_.size());
  return "untrusted comment: minisign public key of a test\n" + base64_encode(raw) + "\n";
}

std::string MinisignSigner::public_key_config() const {
  return base64_encode(public_key_text());
}

std::string MinisignSigner::sign(std::string_view bytes, std::string_view trusted_comment,
                                 bool prehashed) const {
  std::array<unsigned char, 64> sig{};
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (prehashed) {
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
    crypto_sign_detached(sig.data(), nullptr, hash.data(), hash.size(), secret_.data());
  } else {
    crypto_sign_detached(sig.data(), nullptr, data, bytes.size(), secret_.data());
  }
  // The second signature covers the first one followed by the trusted comment, so a comment cannot
  // be changed or moved to another signature unnoticed. With the default comment that is 64 + 11 =
  // 75 bytes.
  std::vector<unsigned char> global_message(sig.begin(), sig.end());
  global_message.insert(global_message.end(), trusted_comment.begin(), trusted_comment.end());
  std::array<unsigned char, 64> global{};
  crypto_sign_detached(global.data(), nullptr, global_message.data(), global_message.size(),
                       secret_.data());
  std::string raw = prehashed ? "ED" : "Ed";
  raw += as_text(key_id_.data(), key_id_.size());
  raw += as_text(sig.data(), sig.size());
  return "untrusted comment: signature from a test key\n" + base64_encode(raw) +
         "\ntrusted comment: " + std::string(trusted_comment) + "\n" +
         base64_encode(as_text(global.data(), global.size())) + "\n";
}

}  // namespace kestrelon::testing
