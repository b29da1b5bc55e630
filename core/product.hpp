// Who the program is, in the one place everything takes it from: the data folder, the
// keyring's entries and the desktop entry are named after the identifier, and the hotkey
// daemon, the games' configuration files and the overlay address must meet the API on
// the same default port. The version is the build's (core/version.hpp, written from the
// project's one version line).
//
// Thread safety: constants and a pure function.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/version.hpp"

namespace kestrelon {

inline constexpr std::string_view kProductName = "Kestrelon";
// Reverse-domain: the data folder's name, the keyring's service name and the desktop
// entry's file name (with ".desktop").
inline constexpr std::string_view kProductIdentifier = "com.fernhollow.kestrelon";
// The two programs of a release folder.
inline constexpr std::string_view kDesktopProgram = "kestrelon-desktop";
inline constexpr std::string_view kHotkeyProgram = "kestrelon-hotkeyd";

// The local API's port on 127.0.0.1 unless the command line names another.
inline constexpr std::uint16_t kApiPort = 3847;

// The address that local programs reach the API at on a port ("http://127.0.0.1:3847").
inline std::string local_api_url(std::uint16_t port = kApiPort) {
  return "http://127.0.0.1:" + std::to_string(port);
}

// The product's web addresses. The site (partner list, update feed) and the code-hosting
// site are the only remote origins the page may connect to.
inline constexpr std::string_view kProductSite = "https://kestrelon.app";
inline constexpr std::string_view kCodeSite = "https://code.kestrelon.app";
// Read only when the streamer asks for an update check.
inline constexpr std::string_view kUpdateFeed = "https://kestrelon.app/latest.json";
// The hosted service, unless KESTRELON_RELAY_URL names another.
inline constexpr std::string_view kRelayDefaultBaseUrl = "https://cloud.kestrelon.app";
// The site as a clip's video card shows it at its foot, without a scheme.
inline constexpr std::string_view kHostedSiteBase = "kestrelon.app";

}  // namespace kestrelon
