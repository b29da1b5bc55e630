// The speech audio path of one line: a forwarding task reads the speaker's audio chunks
// and writes their samples, converted to the output's rate, into the output's ring. While
// the ring has room that happens right there, on the forwarder's runtime thread, so that
// the first sample reaches the ring without waking another thread. The first block that
// does not fit starts a pusher on the blocking pool, which waits for room; from then on
// the forwarder hands every block to it, in order, over an unbounded queue. LineAudio owns
// the three for one line.
//
// Reading the provider stream must not wait while the ring is full, which is why the
// waiting push has a thread of its own.
//
// Thread safety: one forwarder task and at most one pusher thread per feed; close() may
// come from any thread. The feed's lock is held while the forwarder writes into the ring
// (never while the pusher does), so that once close() returns nothing of the feed reaches
// the ring any more; the output's own locks are taken under it, never the other way
// round. A LineAudio belongs to the line's task.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "audio/output.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"
#include "core/task_handle.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

class Session;

struct PushedSpeech {
  std::optional<MonoTime> first_audio;
  double seconds = 0;
  // Why the line's audio was not all played: the speaker's stream broke off, or the
  // output would not take it.
  std::optional<ProviderError> speech_failed;
  std::optional<AudioError> output_failed;
};

using LineSamples = Guarded<std::vector<float>>;

class SpeechFeed : public std::enable_shared_from_this<SpeechFeed> {
 public:
  // The utterance begins on the output at once (its resampler set to `rate`); the pusher,
  // when one is needed, runs on `pool` and its end is awaited on `waiter`.
  SpeechFeed(std::shared_ptr<OutputStream> output, std::uint32_t rate, const Clock& clock,
             std::shared_ptr<BlockingPool> pool, boost::asio::any_io_executor waiter);

  // Forwarder: one block of the speaker's samples, the end of its stream, or its breaking
  // off (the error is kept for the line; what came before still plays). Once the output
  // has refused a block, later ones are dropped.
  void write(std::vector<float> block);
  void end();
  void fail(ProviderError error);
  // Ends the feed from any side: what is still queued is dropped and nothing more is
  // written.
  void close();
  // Waits for the pusher, if one was started; call it once the forwarder has ended or
  // the feed is closed.
  boost::asio::awaitable<void> join_pusher();
  PushedSpeech result() const;
  // The samples handed to the output so far, mono at the speaker's rate; the feed's copy
  // is left empty.
  std::vector<float> take_samples();

 private:
  struct End {};
  using Item = std::variant<std::vector<float>, HeldSpeech, End>;

  // Under the lock.
  void count(const std::vector<float>& block);
  void refused(AudioError error);
  void hand_over(std::unique_lock<std::mutex>& lock, Item item);
  // The first item the pusher takes; later ones follow it in the queue.
  void start_pusher(Item first);
  // The pusher's thread, until the end item or the close.
  void push_queued();

  const std::shared_ptr<OutputStream> output_;
  const std::uint32_t rate_;
  const Clock& clock_;
  // Not owned: the session's pool must end with the session, which joins it.
  const std::weak_ptr<BlockingPool> pool_;
  const boost::asio::any_io_executor waiter_;
  LineSamples samples_;

  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Item> queue_;
  bool closed_ = false;
  bool refused_ = false;
  bool pusher_on_ = false;
  BlockingJob<bool> pusher_;
  std::optional<MonoTime> first_audio_;
  std::uint64_t count_ = 0;
  std::optional<ProviderError> speech_failed_;
  std::optional<AudioError> output_failed_;
};

boost::asio::awaitable<void> forward_speech_audio(std::shared_ptr<SpeechFeed> feed,
                                                  std::unique_ptr<SpeechAudio> audio);

// One line's utterance from the moment its speech stream is open: the text side that
// the line writes to, and the forwarder and pusher that carry the audio to the output.
// The line ends it with stop() or finish() before it returns, so that a failed line's
// speech can never interleave with the next line's in the ring.
class LineAudio {
 public:
  // Starts the forwarder on the session's runtime; a pusher, when the ring fills, runs on
  // the session's blocking pool and its end is awaited on `waiter`.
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
  std::shared_ptr<SpeechFeed> feed_;
  TaskHandle forwarder_;
};

}  // namespace kestrelon
