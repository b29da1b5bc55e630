/*
 * Checks the minisign readers and verifiers from both sides: texts that must verify and texts that
 * must be refused. Signatures come first from the tests' own signer, and in the last test from the
 * minisign program itself. A key and a signature are read into their structs, and the structs then
 * go to the in-memory, the file and the comment-only verifiers, whose answers are compared.
 * Spoiled signatures are made by changing one parsed field at a time, malformed ones by
 * rearranging the text's lines. Refusals are also checked for their wording.
 */
#include "shell/updates/minisign.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/base64.hpp"
#include "core/child_process.hpp"
#include "testing/minisign_signer.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using testing::MinisignSigner;

// Takes the key in its configured base64 form through all three stages and returns the first error
// met. A failure can thus come from the key, the signature's text or the verification itself.
std::expected<void, std::string> check(const std::string& key_config, std::string_view sig_text,
                                       std::string_view bytes) {
  auto key = decode_minisign_public_key(key_config);
  if (!key) return std::unexpected(key.error());
  auto sig = parse_minisign_signature(sig_text);
  if (!sig) return std::unexpected(sig.error());
  return minisign_verify(*key, *sig, bytes);
}

TEST(Minisign, SignaturesOfTheKeyVerifyInEveryForm) {
  const MinisignSigner signer;
  const std::string package = "a package\n" + std::string(100000, '\x7f');
  // Both forms must pass every way in: the configured key, the bare key text, the signature as
  // base64, the bytes in memory and the file.
  for (bool prehashed : {true, false}) {
    const std::string sig = signer.sign(package, "timestamp:1 file:kestrelon.tar", prehashed);
    EXPECT_TRUE(check(signer.public_key_config(), sig, package)) << prehashed;
    // The feed may carry the signature's text as base64, and the key may be the bare text.
    EXPECT_TRUE(check(signer.public_key_config(), base64_encode(sig), package));
    auto key = parse_minisign_public_key(signer.public_key_text());
    ASSERT_TRUE(key) << key.error();
    auto parsed = parse_minisign_signature(sig);
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->prehashed, prehashed);
    EXPECT_EQ(parsed->trusted_comment, "timestamp:1 file:kestrelon.tar");
    EXPECT_TRUE(minisign_verify(*key, *parsed, package));
    // The file form reads the package in pieces; a package of several pieces shows it.
    const testing::TempDir dir;
    testing::write_file(dir / "pkg.tar", package);
    EXPECT_TRUE(minisign_verify_file(*key, *parsed, dir / "pkg.tar")) << prehashed;
    EXPECT_TRUE(minisign_verify_comment(*key, *parsed));
  }
  // Line ends of either kind, and an empty package.
  std::string crlf;
  // Only the line ends change, each "\n" becoming "\r\n", so a reader that left the "\r" on a line
  // would fail here.
  for (char c : signer.sign(""))
    crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_TRUE(check(signer.public_key_config(), crlf, ""));
}

TEST(Minisign, SpoiledSignaturesAreRefusedWithASignatureText) {
  const MinisignSigner signer;
  const MinisignSigner other;
  const std::string package = "the real package";
  const std::string good = signer.sign(package, "timestamp:1");
  auto key = decode_minisign_public_key(signer.public_key_config());
  ASSERT_TRUE(key);
  auto parsed = parse_minisign_signature(good);
  ASSERT_TRUE(parsed);

  // Whether the trusted comment alone still holds: it is checked before the download.
  struct Case {
    const char* what;
    MinisignSignature sig;
    std::string bytes;
    bool comment_holds;
  };
  std::vector<Case> cases;
  // The same length with only the last letter's case changed, so nothing but the content can give
  // it away.
  cases.push_back({"another package", *parsed, "the real packagE", true});
  cases.push_back({"a longer package", *parsed, package + "x", true});
  {
    MinisignSignature s = *parsed;
    // The file's own signature still fits here. Only the global signature, which covers the
    // comment, can refuse it.
    s.trusted_comment = "timestamp:2";
    cases.push_back({"a changed trusted comment", s, package, false});
  }
  {
    MinisignSignature s = *parsed;
    // The global signature covers the signature bytes followed by the trusted comment, so this
    // flip breaks the comment check as well as the file check.
    s.signature[5] ^= 1;
    cases.push_back({"a flipped signature bit", s, package, false});
  }
  {
    MinisignSignature s = *parsed;
    s.global_signature[60] ^= 0x80;
    cases.push_back({"a flipped global signature bit", s, package, false});
  }
  {
    MinisignSignature s = *parsed;
    // The global signature does not cover the algorithm, so the comment still holds. The file
    // check fails because a signature of the hash is not one of the bytes themselves, nor the
    // other way round.
    s.prehashed = !s.prehashed;
    cases.push_back({"the other algorithm", s, package, true});
  }
  {
    auto s = parse_minisign_signature(other.sign(package, "timestamp:1"));
    ASSERT_TRUE(s);
    // The case takes a copy of the signature, so the key id set below does not reach back into
    // this one.
    cases.push_back({"another key", *s, package, false});
    // Another key that claims our key id.
    s->key_id = key->key_id;
    // The key id only says which key to try. With the ids equal, the refusal has to come from the
    // Ed25519 check.
    cases.push_back({"another key with our key id", *s, package, false});
  }
  const testing::TempDir dir;
  // Each case goes through all three verifiers. The package file is written anew each time, and
  // the file form must give the same error text as the in-memory form.
  for (const Case& c : cases) {
    auto r = minisign_verify(*key, c.sig, c.bytes);
    ASSERT_FALSE(r) << c.what;
    EXPECT_NE(r.error().find("signature"), std::string::npos) << c.what << ": " << r.error();
    testing::write_file(dir / "pkg.tar", c.bytes);
    auto from_file = minisign_verify_file(*key, c.sig, dir / "pkg.tar");
    ASSERT_FALSE(from_file) << c.what;
    EXPECT_EQ(from_file.error(), r.error()) << c.what;
    EXPECT_EQ(minisign_verify_comment(*key, c.sig).has_value(), c.comment_holds) << c.what;
  }
  // The signature is good here, so the error must speak of the file that could not be read.
  auto missing = minisign_verify_file(*key, *parsed, dir / "missing.tar");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("cannot read the update package"), std::string::npos);
  // The signer's own key id is left in place, so the mismatch is reported as another key and not
  // as a bad signature.
  auto r = minisign_verify(*key, *parse_minisign_signature(other.sign(package)), package);
  EXPECT_NE(r.error().find("another key"), std::string::npos) << r.error();
}

TEST(Minisign, MalformedKeysAndSignaturesAreRefused) {
  const MinisignSigner signer;
  const std::string sig = signer.sign("x");
  std::vector<std::string> lines;
  // Every line of the text, the last one too, must end in "\n". Without it find gives npos, end +
  // 1 wraps to 0 and the loop starts over.
  for (std::size_t at = 0; at < sig.size();) {
    const std::size_t end = sig.find('\n', at);
    lines.push_back(sig.substr(at, end - at));
    at = end + 1;
  }
  ASSERT_EQ(lines.size(), 4u);
  // Ends every line with "\n", so the number of lines passed in is the number the reader sees.
  auto join = [](std::vector<std::string> ls) {
    std::string t;
    for (auto& l : ls)
      t += l + "\n";
    return t;
  };
  // Most entries spoil one thing and keep the rest valid. A signature line holds 2 + 8 + 64 = 74
  // bytes, or 100 base64 characters. Its first 60 are still valid base64 but give 45 bytes, so the
  // length check must refuse them. "Xx" and 72 letters are again 74 bytes, which leaves only the
  // algorithm wrong. A global signature is 64 bytes, or 88 characters with "==", and 86 characters
  // cut that padding off.
  const std::vector<std::pair<const char*, std::string>> bad_sigs = {
      {"empty", ""},
      {"not base64", "%%%%"},
      {"three lines", join({lines[0], lines[1], lines[2]})},
      {"five lines", join({lines[0], lines[1], lines[2], lines[3], lines[3]})},
      {"no trusted comment", join({lines[0], lines[1], "comment: x", lines[3]})},
      {"short signature", join({lines[0], lines[1].substr(0, 60), lines[2], lines[3]})},
      {"signature with junk", join({lines[0], lines[1] + "A", lines[2], lines[3]})},
      {"unpadded global", join({lines[0], lines[1], lines[2], lines[3].substr(0, 86)})},
      {"global of a public key", join({lines[0], lines[1], lines[2], lines[1]})},
      {"unknown algorithm",
       join({lines[0], base64_encode("Xx" + std::string(72, 'a')), lines[2], lines[3]})},
      {"base64 of garbage", base64_encode("untrusted")},
      {"huge", std::string("untrusted comment: ") + std::string(100000, 'a')},
  };
  for (const auto& [what, text] : bad_sigs) {
    auto r = parse_minisign_signature(text);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().find("signature"), std::string::npos) << what;
  }

  const std::string pub = signer.public_key_text();
  const std::string key_line = pub.substr(pub.find('\n') + 1);
  // A key line holds 2 + 8 + 32 = 42 bytes. "Xx" and 40 letters have that length, so only the
  // algorithm is wrong, while 40 characters give 30 bytes and a signature line gives 74.
  const std::vector<std::pair<const char*, std::string>> bad_keys = {
      {"empty", ""},
      {"three lines", pub + "more\n"},
      {"comment only", pub.substr(0, pub.find('\n'))},
      {"no comment prefix", "comment\n" + key_line},
      {"short key", key_line.substr(0, 40)},
      {"a signature line", lines[1]},
      {"not Ed25519", base64_encode("Xx" + std::string(40, 'k'))},
  };
  for (const auto& [what, text] : bad_keys) {
    auto r = parse_minisign_public_key(text);
    ASSERT_FALSE(r) << what;
    EXPECT_NE(r.error().find("public key"), std::string::npos) << what;
  }
  // The bare key line is a key; the configured form must be base64.
  EXPECT_TRUE(parse_minisign_public_key(key_line));
  // The bare text has spaces and a colon, which base64 does not have. "AAAA" below is valid
  // base64, but its three bytes are no key text.
  EXPECT_FALSE(decode_minisign_public_key(pub));
  EXPECT_FALSE(decode_minisign_public_key("AAAA"));
}

// The result has two layers: an error, or an outcome that may itself be a failure. Callers check
// both.
std::expected<ChildOutcome, std::string> run_minisign(std::vector<std::string> args) {
  ChildProgram p;
  p.program = "minisign";
  p.args = std::move(args);
  p.limit = std::chrono::seconds(10);
  return run_child(p);
}

// The format's own tool signs, and we verify: a fault shared by our verifier and our test
// signer would pass the tests above, not this one.
TEST(Minisign, SignaturesOfTheMinisignToolVerify) {
  // Asking for the version shows whether the program can be run at all. Where it cannot, the test
  // is skipped and does not fail.
  auto version = run_minisign({"-v"});
  if (!version || !version->success()) GTEST_SKIP() << "the minisign program is not installed";
  testing::TempDir dir;
  const auto pub = dir / "key.pub";
  const auto sec = dir / "key.sec";
  // "-W" makes a key without a password, so neither this call nor the signing below stops to ask
  // for one.
  auto made = run_minisign({"-G", "-W", "-p", pub.string(), "-s", sec.string()});
  ASSERT_TRUE(made && made->success()) << (made ? made->err : made.error());
  const std::string package = "package bytes " + std::string(5000, 'p');
  testing::write_file(dir / "pkg.tar", package);
  auto key = decode_minisign_public_key(base64_encode(testing::read_file(pub)));
  ASSERT_TRUE(key) << key.error();
  // "-l" asks the tool for the plain form, and without it the signature is pre-hashed. Both rounds
  // write pkg.tar.minisig, so each must read it before the next one signs.
  for (bool legacy : {false, true}) {
    std::vector<std::string> args = {
        "-S", "-s", sec.string(), "-m", (dir / "pkg.tar").string(), "-t", "release 0.2.0"};
    if (legacy) args.push_back("-l");
    auto signed_ = run_minisign(args);
    ASSERT_TRUE(signed_ && signed_->success()) << (signed_ ? signed_->err : signed_.error());
    auto sig = parse_minisign_signature(testing::read_file(dir / "pkg.tar.minisig"));
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->prehashed, !legacy);
    EXPECT_EQ(sig->trusted_comment, "release 0.2.0");
    EXPECT_TRUE(minisign_verify(*key, *sig, package)) << legacy;
    EXPECT_FALSE(minisign_verify(*key, *sig, package + "!"));
  }
}

}  // namespace
}  // namespace kestrelon
