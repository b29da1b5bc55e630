// Playing a clip that a command made (a voice preview, an audition) on the session's
// output, the way the co-host's lines play.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrelon {
class Session;
}

namespace kestrelon::commands {

// Decodes the WAV bytes and plays them with ensure_output on the session's blocking pool
// (opening the output when none is open), waiting for the drain (at most 10 s). The
// decoder's, the session's or the failed blocking job's error text.
boost::asio::awaitable<std::expected<void, std::string>> play_wav(std::shared_ptr<Session> session,
                                                                  std::vector<std::uint8_t> wav);

}  // namespace kestrelon::commands
