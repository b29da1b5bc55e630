// Decoding of the raw little-endian 32-bit float samples that speech services send.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace kestrelon {

// Four bytes per sample, little-endian; one to three bytes left over are dropped. The
// samples are held to full scale (hold_full_scale).
std::vector<float> f32le_samples(std::string_view bytes);

// In place: a sample that is not finite becomes 0, the others are held within [-1, 1].
void hold_full_scale(std::span<float> samples);

}  // namespace kestrelon
