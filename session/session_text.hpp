// Word counts of heard text, split at the Unicode White_Space characters, the cap on
// the texts that moments carry, and counts written out for the activity.
//
// Thread safety: pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kestrelon {

// The most characters a moment's context and a heard text keep (longer ones are cut at
// a character boundary): they go into every activity entry, replay and prompt, so their
// size bounds what each costs.
inline constexpr std::size_t kMaxMomentTextChars = 4000;

// `before`, `text` and `after` joined, with `text` cut at a character boundary so that
// the whole keeps within kMaxMomentTextChars: cut afterwards, a quote's closing mark
// would be the first thing lost. When `before` and `after` alone are too long, the whole
// is cut instead.
std::string quoted_within_cap(std::string_view before, std::string_view text,
                              std::string_view after);

// Runs of characters between white space.
std::size_t count_words(std::string_view text);

// A count with its noun, singular for one: "1 stinger", "0 stingers", "3 stingers".
std::string counted(std::size_t n, std::string_view noun);

}  // namespace kestrelon
