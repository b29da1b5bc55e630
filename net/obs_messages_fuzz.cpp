// Feeds arbitrary bytes to the readers of what OBS sends: the greeting, Identified, and
// responses matched against a request, whatever the message's shape.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json.hpp"
#include "net/obs_messages.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrelon;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto message = json::parse(text);
  if (!message) return 0;
  if (auto hello = net::read_obs_hello(*message)) {
    if (hello->version.empty()) std::abort();
    const std::string proof = net::obs_auth_string("pw", hello->salt, hello->challenge);
    if (proof.size() != 44) std::abort();
    if (!json::parse(net::obs_identify_text(proof))) std::abort();
  }
  (void)net::is_obs_identified(*message);
  for (std::string_view id : {"ks-1", "ks-2"}) {
    auto matched = net::match_obs_response(*message, id, "GetInputVolume");
    if (matched && !*matched && !matched->error().starts_with("GetInputVolume: ")) std::abort();
  }
  return 0;
}
