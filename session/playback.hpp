// Playing a whole clip on the session's output, the way the co-host's lines play: a tone
// of the output test, a voice preview, an audition's line.
//
// Thread safety: both may be called from any thread; the session guards its output.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "session/session.hpp"

namespace kestrelon {

// Plays the clip on the session's output (opening one when none is open) and waits for
// it to drain, at most 10 s. Blocks: call it on the blocking pool.
SessionResult<void> ensure_output(Session& session, const AudioClip& clip);

// Decodes the WAV bytes and plays them with ensure_output on the session's blocking pool.
// The decoder's, the output's or the failed blocking job's error.
boost::asio::awaitable<SessionResult<void>> play_wav(std::shared_ptr<Session> session,
                                                     std::vector<std::uint8_t> wav);

}  // namespace kestrelon
