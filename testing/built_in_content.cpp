/*
 * Reads the content folder fixed by KESTRELON_CONTENT_DIR; the load check is a non-fatal
 * EXPECT_TRUE, so a test carries on after a failure.
 */
#include "testing/built_in_content.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace kestrelon::testing {

std::filesystem::path built_in_content_root() {
  return KESTRELON_CONTENT_DIR;
}

ContentSet load_built_in_content() {
  const std::vector<std::filesystem::path> roots{built_in_content_root()};
  auto set = load_content(roots);
  EXPECT_TRUE(set) << (set ? "" : format_content_error(set.error()));
  return set ? *std::move(set) : ContentSet{};
}

}  // namespace kestrelon::testing
