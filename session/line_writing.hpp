// The writer's side of a persona's lines: the request of one spoken line, and the whole
// reply for lines that are written in full before any is spoken (an audition's line, a
// stinger set's reactions), where a moment's line is spoken while it is written.
//
// Thread safety: as the session's operations; no session lock is held while the writer
// or the speaker works.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "core/content.hpp"
#include "core/settings.hpp"
#include "providers/provider.hpp"
#include "session/session.hpp"

namespace kestrelon {

// One spoken line of the persona in the preset's game, with the settings' situations,
// vibe and family rule, at most 30 words.
WriteRequest line_write_request(const SessionSettings& settings, const Persona& persona,
                                const GamePreset& preset, std::string user_prompt);

// The writer's reply, all its pieces joined; the first failure ends it.
boost::asio::awaitable<ProviderResult<std::string>> write_whole_reply(Writer& writer,
                                                                      WriteRequest request);

// The persona editor's audition: one line for a described moment, written by the
// session's writer in the voice of the sheet (saved or not, tidied here), shown as a
// `line` entry, rendered by the session's speaker and played on the output. The
// director, its recent moments and lines and the statistics are left untouched. Nothing
// when the persona passed on the moment.
boost::asio::awaitable<SessionResult<std::optional<std::string>>> audition_line(
    std::shared_ptr<Session> session, Persona sheet, std::string situation);

}  // namespace kestrelon
