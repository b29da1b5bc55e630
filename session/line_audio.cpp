#include "session/line_audio.hpp"

#include <exception>
#include <utility>

#include "providers/audio_decode.hpp"
#include "session/session.hpp"
#include "session/session_log.hpp"

namespace kestrelon {

SpeechFeed::SpeechFeed(std::shared_ptr<OutputStream> output, std::uint32_t rate, const Clock& clock,
                       std::shared_ptr<BlockingPool> pool, boost::asio::any_io_executor waiter)
    : output_(std::move(output)),
      rate_(rate),
      clock_(clock),
      pool_(std::move(pool)),
      waiter_(std::move(waiter)) {
  // A resampler that cannot be built leaves the slot as it was; the samples then go
  // through whatever it holds.
  (void)begin_stream(*output_, rate_);
}

void SpeechFeed::count(const std::vector<float>& block) {
  if (!first_audio_ && !block.empty()) first_audio_ = clock_.now();
  samples_.with(
      [&](std::vector<float>& all) { all.insert(all.end(), block.begin(), block.end()); });
  count_ += block.size();
}

void SpeechFeed::refused(AudioError error) {
  session_log().warn("push_mono failed error={}", audio_error_display(error));
  output_failed_ = std::move(error);
  refused_ = true;
  queue_.clear();
}

void SpeechFeed::write(std::vector<float> block) {
  std::unique_lock lock(mutex_);
  if (closed_ || refused_) return;
  if (pusher_on_) return hand_over(lock, std::move(block));
  auto written = push_mono_ready(*output_, block);
  // No room for it all: the pusher converts it and waits for the device.
  if (written && !*written) return start_pusher(std::move(block));
  count(block);
  if (!written) return refused(std::move(written.error()));
  if (!(*written)->samples.empty()) start_pusher(std::move(**written));
}

void SpeechFeed::end() {
  std::unique_lock lock(mutex_);
  if (closed_) return;
  if (pusher_on_) {
    if (!refused_) hand_over(lock, End{});
    return;
  }
  // The flush comes after a refusal too, as it would have for a block that went in.
  auto written = finish_stream_ready(*output_);
  if (!written) {
    if (!output_failed_) output_failed_ = std::move(written.error());
    return;
  }
  if (!*written) return start_pusher(End{});
  if (!(*written)->samples.empty()) {
    start_pusher(std::move(**written));
    queue_.emplace_back(End{});
  }
}

void SpeechFeed::fail(ProviderError error) {
  {
    std::lock_guard lock(mutex_);
    speech_failed_ = std::move(error);
  }
  end();
}

void SpeechFeed::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
  }
  ready_.notify_all();
}

void SpeechFeed::hand_over(std::unique_lock<std::mutex>& lock, Item item) {
  queue_.push_back(std::move(item));
  lock.unlock();
  ready_.notify_one();
}

void SpeechFeed::start_pusher(Item first) {
  pusher_on_ = true;
  queue_.push_back(std::move(first));
  const std::shared_ptr<BlockingPool> pool = pool_.lock();
  // The session is gone: nobody hears the rest.
  if (!pool) return refused(AudioError::stream("the session has stopped"));
  pusher_ = BlockingJob<bool>::start(*pool, waiter_, [self = shared_from_this()] {
    try {
      self->push_queued();
    } catch (...) {
      log_dropped_failure("speech push", std::current_exception());
      throw;
    }
    return true;
  });
}

void SpeechFeed::push_queued() {
  for (;;) {
    Item item;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return !queue_.empty() || closed_; });
      if (closed_) return;
      item = std::move(queue_.front());
      queue_.pop_front();
      if (const auto* block = std::get_if<std::vector<float>>(&item)) count(*block);
    }
    AudioResult<void> pushed;
    if (const auto* block = std::get_if<std::vector<float>>(&item))
      pushed = push_mono(*output_, *block);
    else if (const auto* held = std::get_if<HeldSpeech>(&item))
      pushed = push_held(*output_, *held);
    else
      break;
    if (!pushed) {
      std::lock_guard lock(mutex_);
      refused(std::move(pushed.error()));
      break;
    }
  }
  auto flushed = finish_stream(*output_);
  std::lock_guard lock(mutex_);
  if (!flushed && !output_failed_) output_failed_ = std::move(flushed.error());
}

boost::asio::awaitable<void> SpeechFeed::join_pusher() {
  BlockingJob<bool> pusher;
  {
    std::lock_guard lock(mutex_);
    pusher = std::exchange(pusher_, {});
  }
  (void)co_await pusher.join();
}

PushedSpeech SpeechFeed::result() const {
  std::lock_guard lock(mutex_);
  PushedSpeech pushed;
  pushed.first_audio = first_audio_;
  pushed.seconds = static_cast<double>(count_) / static_cast<double>(rate_ == 0 ? 1 : rate_);
  pushed.speech_failed = speech_failed_;
  pushed.output_failed = output_failed_;
  return pushed;
}

std::vector<float> SpeechFeed::take_samples() {
  return samples_.with([](std::vector<float>& all) { return std::exchange(all, {}); });
}

boost::asio::awaitable<void> forward_speech_audio(std::shared_ptr<SpeechFeed> feed,
                                                  std::unique_ptr<SpeechAudio> audio) {
  // A forwarder that goes without reaching the end (aborted, or its runtime gone) ends
  // the feed, so that a waiting pusher returns.
  struct Ending {
    SpeechFeed& feed;
    bool reached = false;
    ~Ending() {
      if (!reached) feed.close();
    }
  } ending{*feed};
  for (;;) {
    auto chunk = co_await audio->next_chunk();
    if (!chunk) {
      // What came before is heard, but the line is not whole: the line reports it.
      session_log().warn("speaker stream ended with error error={}", chunk.error().text());
      ending.reached = true;
      feed->fail(std::move(chunk.error()));
      audio.reset();
      co_return;
    }
    if (!*chunk) break;
    const bool final = (*chunk)->is_final;
    // A feed whose output refused a block drops the rest; reading goes on to the end of
    // the speaker's stream.
    if (!(*chunk)->samples.empty()) {
      // Out-of-range samples would reach the broadcast as full-scale noise.
      hold_full_scale((*chunk)->samples);
      feed->write(std::move((*chunk)->samples));
    }
    if (final) break;
  }
  ending.reached = true;
  feed->end();
  audio.reset();
}

LineAudio LineAudio::start(Session& session, const boost::asio::any_io_executor& waiter,
                           std::shared_ptr<OutputStream> output, std::uint32_t rate,
                           SpeechStream speech) {
  LineAudio line;
  line.speech_ = std::move(speech.session);
  line.rate_ = rate;
  line.feed_ = std::make_shared<SpeechFeed>(std::move(output), rate, session.runtime.clock,
                                            session.runtime.blocking, waiter);
  line.forwarder_ = TaskHandle::spawn(session.runtime.executor,
                                      forward_speech_audio(line.feed_, std::move(speech.audio)));
  return line;
}

boost::asio::awaitable<void> LineAudio::stop() {
  co_await speech_->cancel();
  // The forwarder is not waited for: once the feed is closed nothing it still reads can
  // reach the ring.
  forwarder_.abort();
  feed_->close();
  co_await feed_->join_pusher();
}

boost::asio::awaitable<PushedSpeech> LineAudio::finish() {
  co_await forwarder_.join();
  co_await feed_->join_pusher();
  co_return feed_->result();
}

std::vector<float> LineAudio::take_samples() {
  return feed_->take_samples();
}

}  // namespace kestrelon
