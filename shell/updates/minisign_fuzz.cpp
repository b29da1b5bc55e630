// Feeds arbitrary bytes to the readers of minisign keys and signatures: they never
// crash, and a signature that parses is checked against a fixed key without fault.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "shell/updates/minisign.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)parse_minisign_public_key(text);
  (void)decode_minisign_public_key(text);
  auto sig = parse_minisign_signature(text);
  if (!sig) {
    if (sig.error().empty()) std::abort();
    return 0;
  }
  MinisignPublicKey key;
  key.key_id = sig->key_id;
  if (minisign_verify(key, *sig, text)) std::abort();
  return 0;
}
