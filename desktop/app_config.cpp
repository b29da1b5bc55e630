/*
 * Builds the page's policy text and the built-in icon's pixels on first use. Each accessor keeps
 * its result in a function-local static, so one thread builds it and later calls get the same
 * storage.
 */
#include "desktop/app_config.hpp"

#include <string>

namespace kestrelon::desktop {

namespace {

std::string make_policy() {
  std::string p = "default-src 'self'; connect-src 'self'";
  // Named so that the view of it in the list below stays valid through the loop.
  const std::string local_api = local_api_url(kApiPort);
  for (std::string_view source : {kProductSite, kCodeSite, std::string_view(local_api),
                                  std::string_view("kestrelon:"), kPageOrigin}) {
    // connect-src is still open here, so each source joins it; the "; " after the loop ends it.
    p += ' ';
    p += source;
  }
  p += "; img-src 'self' data:; style-src 'self' 'unsafe-inline'; font-src 'self' data:";
  return p;
}

// A kestrel's head in profile on a dark rounded square: '.' background, 'o' outline of
// the square, 'b' plumage, 'w' cheek, 'k' eye and beak.
constexpr std::array<std::string_view, kIconSize> kIconRows{{
    "................",
    ".oooooooooooooo.",
    ".o............o.",
    ".o....bbbbb...o.",
    ".o...bbbbbbb..o.",
    ".o..bbbbkbbbb.o.",
    ".o..bbbbbbbkkko.",
    ".o..bwwwbbbkk.o.",
    ".o..bwwwwbbb..o.",
    ".o..bbwwwbbb..o.",
    ".o...bbbbbbb..o.",
    ".o....bbbbbb..o.",
    ".o.....bbbbb..o.",
    ".o............o.",
    ".oooooooooooooo.",
    "................",
}};

std::array<std::uint8_t, kIconSize * kIconSize * 4> make_icon() {
  std::array<std::uint8_t, kIconSize * kIconSize * 4> px{};
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      // A space keeps this opaque dark fill.
      std::uint8_t r = 0x1e, g = 0x22, b = 0x2b, a = 0xff;
      switch (kIconRows[y][x]) {
        case '.':
          a = 0;
          r = g = b = 0;
          break;
        case 'o':
          r = 0x3a;
          g = 0x41;
          b = 0x4f;
          break;
        case 'b':
          r = 0xc4;
          g = 0x6a;
          b = 0x2b;
          break;
        case 'w':
          r = 0xf2;
          g = 0xe6;
          b = 0xd0;
          break;
        case 'k':
          r = 0x12;
          g = 0x12;
          b = 0x12;
          break;
        default:
          break;
      }
      // Four bytes a pixel, rows without padding: x = 2, y = 1 gives (16 + 2) * 4 = 72, so that
      // 'o' fills bytes 72 to 75.
      const std::size_t i = static_cast<std::size_t>(y * kIconSize + x) * 4;
      px[i] = r;
      px[i + 1] = g;
      px[i + 2] = b;
      px[i + 3] = a;
    }
  }
  return px;
}

}  // namespace

std::string_view content_security_policy() {
  static const std::string policy = make_policy();
  return policy;
}

// The shell's pixbuf points straight at these bytes without copying or freeing them, so they must
// outlive it.
const std::array<std::uint8_t, kIconSize * kIconSize * 4>& default_icon_rgba() {
  static const auto icon = make_icon();
  return icon;
}

}  // namespace kestrelon::desktop
