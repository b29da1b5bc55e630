// Decoding of the raw little-endian 32-bit float samples that speech services send.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace kestrelon {

// Four bytes per sample, little-endian; one to three bytes left over are dropped.
std::vector<float> f32le_samples(std::string_view bytes);

}  // namespace kestrelon
