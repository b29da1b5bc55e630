// Text helpers of the session: trimming by the Unicode White_Space property and word
// counts over it.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelon {

std::string_view trim_white(std::string_view text);
// Runs of characters between white space.
std::size_t count_words(std::string_view text);

}  // namespace kestrelon
