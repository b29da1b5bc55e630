// The desktop program's fixed configuration: its identity, its one window, the policy the
// page runs under and the origin the page is served from. Nothing here changes at run
// time. Plain data; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

// The product's name, identifier, program names, version, port and web addresses.
#include "core/product.hpp"

namespace kestrelon::desktop {

inline constexpr std::string_view kDescription = "Kestrelon desktop app";
// What a start that cannot build the program writes before its reason.
inline constexpr std::string_view kBuildFailureText = "error while building Kestrelon";

inline constexpr std::string_view kWindowLabel = "main";
inline constexpr std::string_view kWindowTitle = kProductName;
inline constexpr int kWindowWidth = 1180;
inline constexpr int kWindowHeight = 760;
inline constexpr int kWindowMinWidth = 900;
inline constexpr int kWindowMinHeight = 600;
// The class part of the window's WM_CLASS, which the desktop entry's StartupWMClass names.
inline constexpr std::string_view kWindowClass = KESTRELON_WM_CLASS;
// The icon files of the release folder's icons/ folder, smallest first.
inline constexpr std::array<std::string_view, 3> kIconFiles{"32x32.png", "128x128.png",
                                                            "128x128@2x.png"};

// The page is served from this scheme; its origin is "kestrelon://app".
inline constexpr std::string_view kPageScheme = "kestrelon";
inline constexpr std::string_view kPageOrigin = "kestrelon://app";
inline constexpr std::string_view kPageStart = "kestrelon://app/index.html";

// The page's connection policy admits the product's two sites (core/product.hpp).
// Downloads of updates are the program's, not the page's, so no wildcard of the code
// host's user content is admitted.

// The minisign public key that an update package's signature must verify against (the
// base64 of the key's ".pub" text). The release key's secret half is held by whoever
// signs releases, never by this tree.
inline constexpr std::string_view kUpdatePublicKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgOEY4NzRDQjBCQUEyOUU1RQpSV1JlbnFLNnNF"
    "eUhqNFFhc3U1TEZNbUZKenFOUXJ1SkljVFJsWXRSc0ZQMjNLMkdXSk1YelhzSgo=";
// The page's event of an update's download progress.
inline constexpr std::string_view kUpdateProgressEvent = "kestrelon://update-progress";

// The page's content-security policy, as sent with every file of the page.
std::string_view content_security_policy();

// The tray's identity and menu.
inline constexpr std::string_view kTrayId = "main";
inline constexpr std::string_view kTrayTooltip = kProductName;
struct TrayItem {
  std::string_view id;
  std::string_view text;
};
inline constexpr std::array<TrayItem, 3> kTrayItems{{
    {"show", "Show Kestrelon"},
    {"mute", "Mute for 5 minutes"},
    {"quit", "Quit"},
}};
inline constexpr std::uint64_t kTrayMuteSeconds = 300;

// The default window icon, also the tray's: 16 x 16 pixels of 8-bit RGBA, row by row.
inline constexpr int kIconSize = 16;
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon_rgba();

}  // namespace kestrelon::desktop
