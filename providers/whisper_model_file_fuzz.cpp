// Feeds arbitrary bytes to the model file check, which stands between a downloaded file
// and the engine's trusting loader. It must answer without crashing or reading out of
// bounds, whatever the bytes.
#include <cstdint>
#include <sstream>
#include <string>

#include "providers/whisper_model_file.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  auto checked = kestrelon::check_whisper_model(in);
  if (!checked && checked.error().empty()) __builtin_trap();
  return 0;
}
