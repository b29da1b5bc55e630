// The product's identity names files, keyring entries and programs that outlive a
// version: a change here strands a user's data folder and stored keys, so each value is
// held as it is.
#include "core/product.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace kestrelon {
namespace {

TEST(Product, IdentityAndTheLocalApiAddress) {
  struct Case {
    const char* what;
    std::string value;
    const char* expected;
  };
  const Case cases[] = {
      {"name", std::string(kProductName), "Kestrelon"},
      {"identifier", std::string(kProductIdentifier), "com.fernhollow.kestrelon"},
      {"desktop program", std::string(kDesktopProgram), "kestrelon-desktop"},
      {"hotkey program", std::string(kHotkeyProgram), "kestrelon-hotkeyd"},
      {"port", std::to_string(kApiPort), "3847"},
      {"default address", local_api_url(), "http://127.0.0.1:3847"},
      {"address on another port", local_api_url(40123), "http://127.0.0.1:40123"},
      // The page's connection policy, the update check and the clip cards name these.
      {"site", std::string(kProductSite), "https://kestrelon.app"},
      {"code site", std::string(kCodeSite), "https://code.kestrelon.app"},
      {"update feed", std::string(kUpdateFeed), "https://kestrelon.app/latest.json"},
      {"hosted service", std::string(kRelayDefaultBaseUrl), "https://cloud.kestrelon.app"},
      {"site on a clip card", std::string(kHostedSiteBase), "kestrelon.app"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(c.value, c.expected) << c.what;
  // The build's version: what the update check compares and the release marker holds.
  EXPECT_TRUE(std::regex_match(std::string(kProductVersion), std::regex(R"(\d+\.\d+\.\d+)")))
      << kProductVersion;
}

}  // namespace
}  // namespace kestrelon
