// The stinger-set manifest reader and the set-folder guard over arbitrary input: a
// set.json text read as the manifest, and the same bytes cut into the four parts of a
// set key as the page or the voice overrides could send them.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/stinger_set.hpp"
#include "session/stingers/stinger_sets.hpp"

namespace {

void check_manifest(std::string_view text) {
  auto manifest = kestrelon::read_set_manifest(text);
  if (!manifest) return;
  // What was read is written back in both layouts and reads as the same manifest.
  for (const bool pretty : {true, false}) {
    auto again = kestrelon::read_set_manifest(kestrelon::serialize_set_manifest(*manifest, pretty));
    if (!again || !(*again == *manifest)) __builtin_trap();
  }
}

void check_set_dir(std::string_view input) {
  std::string parts[4];
  std::size_t at = 0;
  for (std::string& part : parts) {
    const std::size_t nl = input.find('\n', at);
    part =
        std::string(input.substr(at, nl == std::string_view::npos ? input.size() - at : nl - at));
    at = nl == std::string_view::npos ? input.size() : nl + 1;
  }
  const kestrelon::SetKey key{parts[0], parts[1], parts[2], parts[3]};
  const std::filesystem::path root = "/stingers";
  auto dir = kestrelon::checked_set_dir(root, key);
  if (!dir) return;
  // An accepted key is one real folder name per level, four levels below the root.
  const std::filesystem::path relative = dir->lexically_relative(root);
  int levels = 0;
  for (const auto& name : relative) {
    const std::string text = name.string();
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos)
      __builtin_trap();
    ++levels;
  }
  if (levels != 4 || dir->lexically_normal() != *dir) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  check_manifest(input);
  check_set_dir(input);
  return 0;
}
