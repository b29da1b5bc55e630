// Word counts of heard text, split at the Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelon {

// Runs of characters between white space.
std::size_t count_words(std::string_view text);

}  // namespace kestrelon
