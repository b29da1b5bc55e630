/*
 * Reads minisign public keys and signatures and checks packages against them with libsodium.
 * Parsing turns text into fixed-size arrays after testing each length, so verification works on
 * values whose sizes are settled. A check then goes in order: the key ids must match, the
 * signature must hold for the message, and the global signature must hold for the trusted comment.
 * The message is the package itself for the plain form and its hash for the pre-hashed form, and
 * the file variant streams the latter. Failures come back as error texts, except that a failed
 * libsodium start throws.
 */
#include "shell/updates/minisign.hpp"

#include <fcntl.h>
#include <sodium.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core/base64.hpp"
#include "core/file_read.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// Has no trailing space, unlike kTrusted: this comment's text is not used, while the trusted one
// is cut right after its prefix and has to match the signed bytes.
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";
// Comments longer than this are not minisign's; the limit keeps odd input cheap.
constexpr std::size_t kMaxLine = 8192;
// Room for four lines of 8192 bytes, 32768 in all.
constexpr std::size_t kMaxSignatureText = 4 * kMaxLine;

void ensure_sodium() {
  // Runs once, even with several threads. sodium_init() returns 1 when the library was already
  // initialised, so only a negative result is a failure.
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw std::runtime_error("libsodium could not be initialised");
}

// The text's lines without their line ends ("\n" or "\r\n"); a last empty line (after the
// final line end) is dropped.
std::vector<std::string_view> split_lines(std::string_view text) {
  // The views point into `text`, which must outlive them. "a\r\nb\n" gives "a" and "b"; an empty
  // line in the middle is kept and counts.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return lines;
}

// The bytes of a base64 text of exactly `size` bytes, or nothing.
std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text, std::size_t size) {
  auto bytes = base64_decode(text);
  // The exact size is what lets the callers copy at fixed offsets without further tests.
  if (!bytes || bytes->size() != size) return std::nullopt;
  return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

// Any text of at most `max_bytes` bytes from base64.
std::optional<std::string> decode_text(std::string_view text, std::size_t max_bytes) {
  // Refuses by the encoded length, before anything is decoded. For 16384 bytes that is 16386 / 3 *
  // 4 = 21848 characters, which can decode to 16386 bytes; the parsers therefore test the decoded
  // length again.
  if (text.size() > (max_bytes + 2) / 3 * 4) return std::nullopt;
  auto bytes = base64_decode(text);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The key and signature files are ASCII lines: what lies around them is ASCII white space
// of a text editor or a download, and anything else is not minisign's.
std::string_view trim(std::string_view s) {
  return utf8::trim_ascii(s, " \t\r\n");
}

template <std::size_t N>
void copy_to(std::array<std::uint8_t, N>& out, const std::vector<std::uint8_t>& from,
             std::size_t offset) {
  // Does no range check: `from` must hold at least offset + N bytes, as decode_bytes() has ensured
  // for each caller.
  std::memcpy(out.data(), from.data() + offset, N);
}

bool verify(const std::array<std::uint8_t, 64>& sig, const unsigned char* message, std::size_t size,
            const std::array<std::uint8_t, 32>& key) {
  // libsodium returns 0 for a signature that holds.
  return crypto_sign_verify_detached(sig.data(), message, size, key.data()) == 0;
}

}  // namespace

// Bytes 01 02 03 04 05 06 07 08 print as "0807060504030201", since the last byte is the highest.
std::string minisign_key_id_text(const std::array<std::uint8_t, 8>& key_id) {
  // Printed as a little-endian 64-bit number.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  // Tests before it counts down, so the unsigned index ends at 0 without wrapping.
  for (std::size_t i = key_id.size(); i-- > 0;) {
    text += kHex[key_id[i] >> 4];
    text += kHex[key_id[i] & 0xf];
  }
  return text;
}

// Takes the key line alone or the two-line key file with its comment. Nothing in the result refers
// to `text`.
std::expected<MinisignPublicKey, std::string> parse_minisign_public_key(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected("the update public key is not a minisign public key: " +
                           std::string(why));
  };
  if (text.size() > 2 * kMaxLine) return bad("it is too long");
  std::vector<std::string_view> lines = split_lines(text);
  while (!lines.empty() && trim(lines.back()).empty())
    lines.pop_back();
  if (lines.size() == 2) {
    if (!lines[0].starts_with(kUntrusted)) return bad("its first line is not a comment");
    // Leaves the key line at index 0 in both forms. Three or more lines fail the count below.
    lines.erase(lines.begin());
  }
  if (lines.size() != 1) return bad("it needs a comment line and a key line");
  // 2 bytes of algorithm, 8 of key id and 32 of key make 42, which gives the offsets 2 and 10
  // below.
  auto raw = decode_bytes(trim(lines[0]), 42);
  if (!raw) return bad("the key line is not 42 bytes of base64");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return bad("the key is not an Ed25519 key");
  MinisignPublicKey key;
  copy_to(key.key_id, *raw, 2);
  copy_to(key.key, *raw, 10);
  return key;
}

// Takes the whole key file wrapped in base64 once more, so the key line inside is decoded a second
// time by the parser.
std::expected<MinisignPublicKey, std::string> decode_minisign_public_key(std::string_view base64) {
  auto text = decode_text(trim(base64), 2 * kMaxLine);
  if (!text) return std::unexpected(std::string("the update public key is not base64 text"));
  return parse_minisign_public_key(*text);
}

std::expected<MinisignSignature, std::string> parse_minisign_signature(std::string_view text) {
  auto bad = [](std::string_view why) {
    return std::unexpected("the update signature is not a minisign signature: " + std::string(why));
  };
  // Declared outside the branch because `text` becomes a view into it and is read until the end of
  // the function.
  std::optional<std::string> decoded;
  if (!trim(text).starts_with(kUntrusted)) {
    // The feed may carry the signature file's text as base64.
    decoded = decode_text(trim(text), kMaxSignatureText);
    if (!decoded) return bad("it is neither the signature's text nor base64 of it");
    text = *decoded;
  }
  if (text.size() > kMaxSignatureText) return bad("it is too long");
  // Trimmed before splitting, so blank lines around the file do not spoil the count of four.
  std::vector<std::string_view> lines = split_lines(trim(text));
  if (lines.size() != 4) return bad("it needs four lines");
  if (!lines[0].starts_with(kUntrusted)) return bad("its first line is not a comment");
  if (!lines[2].starts_with(kTrusted)) return bad("its third line is not a trusted comment");
  // 2 bytes of algorithm, 8 of key id and 64 of signature make 74.
  auto sig = decode_bytes(trim(lines[1]), 74);
  if (!sig) return bad("the signature line is not 74 bytes of base64");
  MinisignSignature out;
  // The case of the second letter picks the form: "ED" signs a hash of the file, "Ed" the file
  // itself.
  if ((*sig)[0] == 'E' && (*sig)[1] == 'D') {
    out.prehashed = true;
  } else if ((*sig)[0] == 'E' && (*sig)[1] == 'd') {
    out.prehashed = false;
  } else {
    return bad("the signature is not an Ed25519 signature");
  }
  copy_to(out.key_id, *sig, 2);
  copy_to(out.signature, *sig, 10);
  // Kept byte for byte, without trim(): the global signature covers this text, so dropping even
  // one trailing space would make it fail.
  out.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  auto global = decode_bytes(trim(lines[3]), 64);
  if (!global) return bad("the global signature is not 64 bytes of base64");
  copy_to(out.global_signature, *global, 0);
  return out;
}

namespace {

// Compared first because it gives a clearer error than a failed signature. Equal ids prove nothing
// by themselves; the signature test has to follow.
std::expected<void, std::string> same_key(const MinisignPublicKey& key,
                                          const MinisignSignature& signature) {
  if (signature.key_id == key.key_id) return {};
  return std::unexpected("the update signature was made with another key (key id " +
                         minisign_key_id_text(signature.key_id) + ", the program trusts " +
                         minisign_key_id_text(key.key_id) + ")");
}

std::expected<void, std::string> verify_global(const MinisignPublicKey& key,
                                               const MinisignSignature& signature) {
  // The signed bytes are the 64 signature bytes followed by the trusted comment, so a comment of
  // 20 bytes gives 84. This ties the comment to this signature, and one taken from another
  // signature does not verify.
  std::vector<unsigned char> global(signature.signature.begin(), signature.signature.end());
  global.insert(global.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (!verify(signature.global_signature, global.data(), global.size(), key.key))
    return std::unexpected(std::string("the update signature's trusted comment does not verify"));
  return {};
}

// The key's check of `message`: the file itself, or its hash for the pre-hashed form.
std::expected<void, std::string> verify_message(const MinisignPublicKey& key,
                                                const MinisignSignature& signature,
                                                const unsigned char* message, std::size_t size) {
  // The first failing step decides the error: another key, then a changed package, then a changed
  // comment.
  if (auto same = same_key(key, signature); !same) return same;
  if (!verify(signature.signature, message, size, key.key))
    return std::unexpected(std::string("the update package does not match its signature"));
  return verify_global(key, signature);
}

}  // namespace

// Needs no package: it shows that the key's owner signed this comment together with this
// signature, and says nothing about a package's bytes.
std::expected<void, std::string> minisign_verify_comment(const MinisignPublicKey& key,
                                                         const MinisignSignature& signature) {
  ensure_sodium();
  if (auto same = same_key(key, signature); !same) return same;
  return verify_global(key, signature);
}

std::expected<void, std::string> minisign_verify(const MinisignPublicKey& key,
                                                 const MinisignSignature& signature,
                                                 std::string_view bytes) {
  ensure_sodium();
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  if (!signature.prehashed) return verify_message(key, signature, data, bytes.size());
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  // Unkeyed BLAKE2b at its greatest length, 64 bytes; the hash takes the message's place in the
  // check.
  crypto_generichash(hash.data(), hash.size(), data, bytes.size(), nullptr, 0);
  return verify_message(key, signature, hash.data(), hash.size());
}

std::expected<void, std::string> minisign_verify_file(const MinisignPublicKey& key,
                                                      const MinisignSignature& signature,
                                                      const std::filesystem::path& path) {
  ensure_sodium();
  // verify_message() tests this again; doing it here first saves reading a large file signed with
  // another key.
  if (auto same = same_key(key, signature); !same) return same;
  auto cannot_read = [&](const std::string& why) {
    return std::unexpected("cannot read the update package " + path.string() + ": " + why);
  };
  // The plain form signs the bytes themselves, so the whole file has to be in memory at once, and
  // its size is limited for that reason.
  if (!signature.prehashed) {
    auto whole = read_regular_file(path, kMaxUnhashedFileBytes);
    if (whole) {
      const auto* data = reinterpret_cast<const unsigned char*>(whole->data());
      return verify_message(key, signature, data, whole->size());
    }
    // Told apart from other read errors because the remedy is another kind of signature, not
    // another file.
    if (whole.error().kind == FileReadError::Kind::too_large)
      return std::unexpected(
          "the update signature is of the plain form, which is checked only for packages of "
          "at most " +
          std::to_string(kMaxUnhashedFileBytes) + " bytes: sign with the pre-hashed form");
    return cannot_read(whole.error().description());
  }
  // The pre-hashed form is streamed: a package may be far larger than memory should hold.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return cannot_read(std::generic_category().message(errno));
  // Closes the file on each return below, including those for read errors.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  crypto_generichash_state state;
  // The output length has to equal the one given to crypto_generichash_final: BLAKE2b mixes it
  // into the hash, so a shorter one is not a prefix of a longer one.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<unsigned char> buffer(64 * 1024);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    // A signal interrupted the read before any byte came, so it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cannot_read(std::generic_category().message(errno));
    if (n == 0) break;
    // Only the n bytes just read are added; short reads do no harm, since the hash does not depend
    // on how the file is split.
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
  crypto_generichash_final(&state, hash.data(), hash.size());
  return verify_message(key, signature, hash.data(), hash.size());
}

}  // namespace kestrelon
