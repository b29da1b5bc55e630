// Word counts of heard text, split at the Unicode White_Space characters.
#pragma once

#include <cstddef>
#include <string_view>

namespace kestrelon {

// The most characters a moment's context and a heard text keep (longer ones are cut at
// a character boundary): they go into every activity entry, replay and prompt, so their
// size bounds what each costs.
inline constexpr std::size_t kMaxMomentTextChars = 4000;

// Runs of characters between white space.
std::size_t count_words(std::string_view text);

}  // namespace kestrelon
