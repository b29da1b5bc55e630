// Listening to the streamer: while the settings' `mic_enabled` is on, the thread
// "kestrelon-listen" reads the microphone's 20 ms frames, cuts them into utterances with
// the voice-activity segmenter and hands each to one transcription task on the runtime,
// which has it transcribed (strictly one at a time, in arrival order), publishes a
// `heard` entry and passes the text on as a possible moment. When the microphone's
// stream fails (the sound server restarted, the device went), the thread says so once
// ("Microphone lost: {}"), shows it as not listening, and opens it again: at once, then
// with the output's back-off while it stays away or fails again soon after it opens,
// until it has stayed up for a few seconds ("Microphone back: {}"). Its pauses follow
// the session's clock.
//
// Threads and locks: apply_mic runs for the main loop only, on the blocking pool (it
// joins a stopped listener), and holds the session's `mic` mutex while it stops, starts
// and publishes. The listener thread belongs to the session's `mic` slot; whoever takes
// the runtime out of the slot joins it. The listener thread takes no session lock
// except the settings read lock when an utterance that began during a line ends; it
// reports through the runtime's shared cells. The task copies the `providers.transcriber`
// handle and, for the keyword match, the settings' preset id and then the content
// snapshot, each under its own lock and alone; none is held while it awaits the
// transcriber, and the heard text then goes to handle_heard_text, which takes its own.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/mic_input.hpp"
#include "audio/vad.hpp"
#include "core/wake.hpp"
#include "session/session.hpp"

namespace kestrelon {

// Utterances from the listener thread to the transcription task: unbounded, never makes
// the thread wait; closes when the thread lets go of it.
class UtteranceQueue {
 public:
  explicit UtteranceQueue(const boost::asio::any_io_executor& executor) : wake_(executor) {}
  void push(std::vector<float> utterance);
  void close();
  // The next utterance, or nothing once closed and empty.
  boost::asio::awaitable<std::optional<std::vector<float>>> next();

 private:
  std::mutex mutex_;
  std::deque<std::vector<float>> queue_;
  bool closed_ = false;
  WakeNotify wake_;
};

// Opens the microphone by the device request text; the device layer's open_input_stream
// unless a test puts a fake device here.
using MicOpener = std::function<AudioResult<MicInput>(std::string_view device)>;

struct ListenOptions {
  MicOpener open;
  std::chrono::milliseconds receive_timeout{250};
  // How long the thread rests between checks of `stop` once capture has ended for good.
  std::chrono::milliseconds ended_pause{50};
};

inline constexpr std::string_view kNoSttKeyText =
    "Heard speech but no speech-to-text key is set (Cartesia, OpenAI or ElevenLabs)";
// The error cell's text once the capture side has ended while the listener runs (its
// stream did not fail, but no frame can come: no converter for the device's rate).
inline constexpr std::string_view kCaptureEndedText = "microphone capture ended";

// Starts, keeps or stops the listener to match the settings. Never fails.
void apply_mic(Session& session, const ListenOptions& options = {});

void mic_listen_thread(std::string device_request, std::shared_ptr<MicRuntime::Cells> cells,
                       std::shared_ptr<Session> session, std::shared_ptr<UtteranceQueue> out,
                       ListenOptions options);

boost::asio::awaitable<void> transcribe_task(std::shared_ptr<UtteranceQueue> in,
                                             std::shared_ptr<Session> session);

}  // namespace kestrelon
