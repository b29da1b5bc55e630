// The feed text of one release with a package for the system "linux-test", for the
// updater's tests.
#pragma once

#include <string>
#include <string_view>

#include "core/json.hpp"

namespace kestrelon {

inline std::string feed_text(
    std::string_view version, std::string_view url, std::string_view signature,
    std::string_view extra = R"("date":"2026-12-01T10:00:00Z","notes":"Faster.",)") {
  json::Object package;
  package.set("url", url);
  package.set("signature", signature);
  json::Object packages;
  packages.set("linux-test", std::move(package));
  std::string text = "{" + std::string(extra) + R"("version":)";
  json::append_quoted(text, version);
  text += R"(,"packages":)" + json::write(json::Value(std::move(packages))) + "}";
  return text;
}

}  // namespace kestrelon
