/*
 * Decodes WAV bytes to a clip and plays it on the session's blocking pool, so the calling
 * coroutine is suspended, not blocked, until the output drains; a decoding error, a session error
 * and an exception from the job all come back as text.
 */
#include "commands/playback.hpp"

#include <exception>
#include <span>
#include <utility>

#include "audio/audio_error.hpp"
#include "audio/decode.hpp"
#include "session/session.hpp"

namespace kestrelon::commands {

boost::asio::awaitable<std::expected<void, std::string>> play_wav(std::shared_ptr<Session> session,
                                                                  std::vector<std::uint8_t> wav) {
  AudioResult<AudioClip> clip = decode_bytes(std::span<const std::uint8_t>(wav), "wav");
  if (!clip) co_return std::unexpected(audio_error_display(clip.error()));
  // Captures by reference, which holds because session and clip live in the coroutine's frame, and
  // that stays suspended until the job is done.
  auto play = [&session, &clip] { return ensure_output(*session, *clip); };
  SessionResult<void> played;
  // An exception from the job surfaces at the co_await. It is turned into the error result here so
  // that callers have one way to handle failure.
  try {
    played = co_await session->blocking->run(std::move(play));
  } catch (const std::exception& e) {
    co_return std::unexpected(std::string(e.what()));
  }
  if (!played) co_return std::unexpected(format_session_error(played.error()));
  co_return std::expected<void, std::string>{};
}

}  // namespace kestrelon::commands
