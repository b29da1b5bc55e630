/*
 * Plays one whole clip on the session's output and reports the first failure on the way. Decoding
 * happens in the coroutine; opening, playing and draining block, so they run as one job on the
 * blocking pool.
 */
#include "session/playback.hpp"

#include <chrono>
#include <exception>
#include <span>
#include <string>
#include <utility>

#include "audio/decode.hpp"

namespace kestrelon {

SessionResult<void> ensure_output(Session& session, const AudioClip& clip) {
  auto out = usable_output(session);
  if (!out) return std::unexpected(std::move(out.error()));
  if (auto played = play_clip(**out, clip); !played) {
    // A failed stream is dropped from the session instead of only passing on the play error.
    if (output_failed(**out)) return std::unexpected(drop_failed_output(session, *out));
    return std::unexpected(SessionError::audio(std::move(played.error())));
  }
  wait_drained(**out, std::chrono::seconds(10), session.loop.stopping.get_token());
  // The stream may also fail while draining, so its health is checked again.
  if (output_failed(**out)) return std::unexpected(drop_failed_output(session, *out));
  return {};
}

boost::asio::awaitable<SessionResult<void>> play_wav(std::shared_ptr<Session> session,
                                                     std::vector<std::uint8_t> wav) {
  AudioResult<AudioClip> clip = decode_bytes(std::span<const std::uint8_t>(wav), "wav");
  if (!clip) co_return std::unexpected(SessionError::audio(std::move(clip.error())));
  // Capturing by reference works because the coroutine's frame holds both objects while it awaits
  // the job.
  auto play = [&session, &clip] { return ensure_output(*session, *clip); };
  SessionResult<void> played;
  try {
    played = co_await session->runtime.blocking->run(std::move(play));
  } catch (const std::exception& e) {
    co_return std::unexpected(SessionError::message(e.what()));
  }
  co_return played;
}

}  // namespace kestrelon
