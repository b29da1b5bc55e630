// The plain records that cross the provider interfaces (see providers/provider.hpp).
//
// Thread safety: plain value types.
#pragma once

#include <cstdint>
#include <vector>

#include <string>

namespace kestrelon {

struct WriteRequest {
  std::string system;
  std::string user;
  std::uint32_t max_tokens = 0;
  // Sent as JSON null when it is not finite.
  float temperature = 0;
};

struct AudioChunk {
  std::vector<float> samples;  // mono, nominally in [-1, 1]
  std::uint32_t sample_rate = 0;
  bool is_final = false;
  bool operator==(const AudioChunk&) const = default;
};

}  // namespace kestrelon
