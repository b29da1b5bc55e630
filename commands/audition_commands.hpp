// The persona editor's audition: one line for a described moment, written by the
// session's writer in the voice of the sheet as edited (saved or not), shown in the
// activity feed, spoken by the session's speaker and played on the output. The session's
// director, its recent moments and lines and its statistics are left untouched.
//
// Thread safety: a task on the runtime; it reads the session through its guarded
// operations and runs the blocking steps on the blocking pool.
#pragma once

#include <memory>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"

namespace kestrelon::commands {

inline constexpr std::string_view kAuditionSkipped =
    "the persona passed on that moment \u2014 try another situation";

// `persona` (a persona record), `situation` (text): the spoken line, delivery tags
// included, or the error text of the first step that failed.
boost::asio::awaitable<Reply> audition_persona(std::shared_ptr<AppState> state, Args args);

}  // namespace kestrelon::commands
