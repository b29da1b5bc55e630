// Decoding of the audio that speech services send: strict base64 and raw little-endian
// 32-bit float samples.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

// Standard alphabet with "=" padding; padding and unused bits must be canonical.
std::expected<std::string, std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);

// Four bytes per sample, little-endian; one to three bytes left over are dropped.
std::vector<float> f32le_samples(std::string_view bytes);

}  // namespace kestrelon
