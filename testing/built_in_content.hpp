// The content folder that ships with the program, as tests read it: from the source
// tree, whatever folder the test runs in.
#pragma once

#include <filesystem>

#include "core/content_store.hpp"

namespace kestrelon::testing {

std::filesystem::path built_in_content_root();

// The built-in root loaded alone under the store's own rules. A failed load fails the
// calling test and gives an empty set.
ContentSet load_built_in_content();

}  // namespace kestrelon::testing
