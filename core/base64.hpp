// Base64 with the standard alphabet and "=" padding, the form the speech services, the
// OBS handshake and the update signatures use.
//
// Thread safety: pure functions.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrelon {

std::string base64_encode(std::string_view bytes);

// Strict: the length is a multiple of 4, padding only at the end, and the unused bits of
// the last symbol are zero, so a text that decodes encodes back to itself. The error
// names the offset of the first symbol that is wrong.
std::expected<std::string, std::string> base64_decode(std::string_view text);

}  // namespace kestrelon
