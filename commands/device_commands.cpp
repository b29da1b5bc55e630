/*
 * Answers three page commands by passing the work to the audio and session code and turning its
 * results into replies. The device list is read directly on the caller's thread, while the other
 * two are coroutines that hold shared pointers across their waits. The tone can only be made once
 * the output is open, because its length and pitch depend on the sample rate the open reports.
 */
#include "commands/device_commands.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <optional>
#include <utility>

#include "audio/decode.hpp"
#include "audio/devices.hpp"
#include "session/clips/clips.hpp"
#include "session/playback.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/catalog.hpp"

namespace kestrelon::commands {

std::vector<float> test_tone(std::uint32_t rate) {
  // Integer division: 48000 gives 24000 samples, rates 0 and 1 give none, so the loop never
  // divides by a zero rate.
  std::vector<float> samples(rate / 2);
  const auto r = static_cast<float>(rate);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    const float t = static_cast<float>(i) / r;
    // The fade factor is 1 at t = 0, 0.5 at a quarter second and 0 at t = 0.5.
    samples[i] = std::sin(t * 440.0f * 6.2831855f) * 0.3f * std::max(1.0f - 2.0f * t, 0.0f);
  }
  return samples;
}

Reply get_devices(AppState&, const Args&) {
  return json::Written::record(audio_devices(system_audio_backend()));
}

boost::asio::awaitable<Reply> test_output(std::shared_ptr<AppState> state, Args) {
  std::shared_ptr<Session> session = state->session;
  // Opening a device blocks: keep it off the runtime's threads.
  auto open = [&session] { return open_output(*session); };
  SessionResult<AudioStatus> opened = co_await session->runtime.blocking->run(std::move(open));
  if (!opened) co_return std::unexpected(format_session_error(opened.error()));

  AudioClip tone{test_tone(opened->sample_rate), opened->sample_rate, 1};
  // A failure while playing is not reported: the reply only says the tone was handed on.
  auto play = [&session, &tone] { (void)ensure_output(*session, tone); };
  try {
    co_await session->runtime.blocking->run(std::move(play));
  } catch (const std::exception& e) {
    // An exception is still answered, unlike the result that play discards.
    co_return std::unexpected(std::string(e.what()));
  }
  co_return nullptr;
}

boost::asio::awaitable<Reply> export_clip(std::shared_ptr<AppState> state, Args args) {
  auto id = args.text_or_null("activityId");
  if (!id) co_return std::unexpected(std::move(id.error()));
  SessionResult<ClipExport> exported = co_await export_clip_files(state->session, std::move(*id));
  if (!exported) co_return std::unexpected(format_session_error(exported.error()));
  co_return json::Written::record(
      ClipReply{exported->path.string(), exported->video, exported->seconds});
}

}  // namespace kestrelon::commands
