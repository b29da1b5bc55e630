// The speech audio path of one line: a forwarding task reads the speaker's audio chunks
// and hands their samples over an unbounded channel to a blocking job, which converts
// them to the output's rate and pushes them into its ring.
//
// The split exists because pushing into the output blocks while its ring is full, and
// reading the provider stream must not.
//
// Thread safety: one SpeechSender (the forwarder's task) and one SpeechReceiver (the
// pusher's blocking thread) per channel; close() may come from any thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/output.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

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

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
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
};

using LineSamples = Guarded<std::vector<float>>;

boost::asio::awaitable<void> forward_speech_audio(SpeechSender sender,
                                                  std::unique_ptr<SpeechAudio> audio);

// Runs on a blocking thread until the channel ends; never fails.
PushedSpeech push_speech_blocking(SpeechChannel& channel, OutputStream& output,
                                  LineSamples& line_samples, std::uint32_t rate,
                                  const Clock& clock);

}  // namespace kestrelon
