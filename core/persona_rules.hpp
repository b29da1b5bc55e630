// The checks between a persona sheet and the system: normalize_persona tidies a sheet
// the user typed, validate_persona enforces what every saved sheet must meet, and
// impersonation_guard refuses sheets that point at a real person or at imitating
// somebody's voice, unless the sheet carries a rights confirmation.
//
// Saving a sheet runs all three in that order; an audition normalizes and guards; the
// content store guards every file exactly as read. Pure functions; any thread.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "core/content.hpp"
#include "core/content_store.hpp"

namespace kestrelon {

// Lower-case ASCII entries, tested in this order as plain substrings of the sheet's
// lower-cased texts. A trailing space is part of an entry. The person entries name the
// famous voices a streamer is most likely to ask a co-host to put on.
// clang-format off
inline constexpr std::array<std::string_view, 12> kGuardPhrases{
    "you are morgan",         // a first name, addressed
    "attenborough",           // a surname
    "sound like ",
    "sounds like ",
    "in the voice of",
    "impersonat",             // impersonate, impersonation, impersonator
    "imitate ",
    "imitating ",
    "morgan freeman",         // full names
    "gordon ramsay",
    "arnold schwarzenegger",
    "shoutcaster ",
};
// clang-format on

// Trims the texts, lower-cases the id's ASCII letters, drops blank list entries and voice
// ids that are blank. Never fails.
Persona normalize_persona(Persona persona);

// The first broken rule as ContentError::Invalid with its message.
ContentResult<void> validate_persona(const Persona& persona);

// ContentError::PolicyPhrase with the persona's id and the matched entry (trimmed) at the
// first entry that occurs; a sheet with `rights` always passes.
ContentResult<void> impersonation_guard(const Persona& persona);

}  // namespace kestrelon
