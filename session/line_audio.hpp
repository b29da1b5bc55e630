// The speech audio path of one line: a forwarding task reads the speaker's audio chunks
// and hands their samples over an unbounded channel to a blocking job, which converts
// them to the output's rate and pushes them into its ring. LineAudio owns the three for
// one line.
//
// The split exists because pushing into the output blocks while its ring is full, and
// reading the provider stream must not.
//
// Thread safety: one SpeechSender (the forwarder's task) and one SpeechReceiver (the
// pusher's blocking thread) per channel; close() may come from any thread. A LineAudio
// belongs to the line's task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/task_handle.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

class Session;

class SpeechChannel {
 public:
  // False when the receiving end is gone.
  bool send(std::vector<float> block);
  bool send_end();
  // Blocks; nothing means the end item or a closed channel.
  std::optional<std::vector<float>> receive();
  // Ends the channel from either side; a blocked receive returns at once.
  void close();
  void close_receiving();
  // The speaker's stream broke off: the error is kept for the line, the end item sent.
  void send_failure(ProviderError error);
  std::optional<ProviderError> failure() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<ProviderError> failure_;
  // A block, or nothing for the end item.
  std::deque<std::optional<std::vector<float>>> items_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

// The forwarder's end: dropping it closes the channel.
class SpeechSender {
 public:
  explicit SpeechSender(std::shared_ptr<SpeechChannel> channel) : channel_(std::move(channel)) {}
  SpeechSender(SpeechSender&&) = default;
  SpeechSender& operator=(SpeechSender&&) = default;
  ~SpeechSender() {
    if (channel_) channel_->close();
  }
  SpeechChannel& operator*() const { return *channel_; }
  SpeechChannel* operator->() const { return channel_.get(); }

 private:
  std::shared_ptr<SpeechChannel> channel_;
};

struct PushedSpeech {
  std::optional<MonoTime> first_audio;
  double seconds = 0;
  // Why the line's audio was not all played: the speaker's stream broke off, or the
  // output would not take it.
  std::optional<ProviderError> speech_failed;
  std::optional<AudioError> output_failed;
};

using LineSamples = Guarded<std::vector<float>>;

boost::asio::awaitable<void> forward_speech_audio(SpeechSender sender,
                                                  std::unique_ptr<SpeechAudio> audio);

// Runs on a blocking thread until the channel ends; never fails (an output that would not
// take the audio is in the result).
PushedSpeech push_speech_blocking(SpeechChannel& channel, OutputStream& output,
                                  LineSamples& line_samples, std::uint32_t rate,
                                  const Clock& clock);

// One line's utterance from the moment its speech stream is open: the text side that
// the line writes to, and the forwarder and pusher that carry the audio to the output.
// The line ends it with stop() or finish() before it returns, so that a failed line's
// speech can never interleave with the next line's in the ring.
class LineAudio {
 public:
  // Starts the pusher on the session's blocking pool (its end is awaited on `waiter`)
  // and the forwarder on the session's runtime.
  static LineAudio start(Session& session, const boost::asio::any_io_executor& waiter,
                         std::shared_ptr<OutputStream> output, std::uint32_t rate,
                         SpeechStream speech);

  SpeechSession& speech() const { return *speech_; }
  std::uint32_t rate() const { return rate_; }

  // Cancels the utterance and ends the audio workers; what was still on its way to the
  // ring is dropped.
  boost::asio::awaitable<void> stop();
  // Waits until the speaker's audio has all been pushed (the utterance finished), or
  // until the speaker's stream or the output failed.
  boost::asio::awaitable<PushedSpeech> finish();
  // The samples pushed so far, mono at rate(); the line's copy is left empty.
  std::vector<float> take_samples();

 private:
  LineAudio() = default;

  std::unique_ptr<SpeechSession> speech_;
  std::uint32_t rate_ = 0;
  std::shared_ptr<LineSamples> samples_;
  std::shared_ptr<SpeechChannel> channel_;
  BlockingJob<PushedSpeech> pusher_;
  TaskHandle forwarder_;
};

}  // namespace kestrelon
