#include "session/line_audio.hpp"

#include <exception>
#include <utility>

#include "providers/audio_decode.hpp"
#include "session/session.hpp"
#include "session/session_log.hpp"

namespace kestrelon {

bool SpeechChannel::send(std::vector<float> block) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || receiver_gone_) return false;
    items_.emplace_back(std::move(block));
  }
  ready_.notify_one();
  return true;
}

bool SpeechChannel::send_end() {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || receiver_gone_) return false;
    items_.emplace_back(std::nullopt);
  }
  ready_.notify_one();
  return true;
}

std::optional<std::vector<float>> SpeechChannel::receive() {
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return !items_.empty() || closed_; });
  if (items_.empty()) return std::nullopt;
  std::optional<std::vector<float>> item = std::move(items_.front());
  items_.pop_front();
  return item;
}

void SpeechChannel::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  ready_.notify_all();
}

void SpeechChannel::send_failure(ProviderError error) {
  {
    std::lock_guard lock(mutex_);
    failure_ = std::move(error);
    if (!closed_ && !receiver_gone_) items_.emplace_back(std::nullopt);
  }
  ready_.notify_one();
}

std::optional<ProviderError> SpeechChannel::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void SpeechChannel::close_receiving() {
  std::lock_guard lock(mutex_);
  receiver_gone_ = true;
  items_.clear();
}

boost::asio::awaitable<void> forward_speech_audio(SpeechSender sender,
                                                  std::unique_ptr<SpeechAudio> audio) {
  for (;;) {
    auto chunk = co_await audio->next_chunk();
    if (!chunk) {
      // What came before is heard, but the line is not whole: the line reports it.
      session_log().warn("speaker stream ended with error error={}", chunk.error().text());
      sender->send_failure(std::move(chunk.error()));
      audio.reset();
      co_return;
    }
    if (!*chunk) break;
    const bool final = (*chunk)->is_final;
    // A pusher that has already ended ignores the block; reading goes on to the end of
    // the speaker's stream.
    if (!(*chunk)->samples.empty()) {
      // Out-of-range samples would reach the broadcast as full-scale noise.
      hold_full_scale((*chunk)->samples);
      sender->send(std::move((*chunk)->samples));
    }
    if (final) break;
  }
  sender->send_end();
  audio.reset();
}

PushedSpeech push_speech_blocking(SpeechChannel& channel, OutputStream& output,
                                  LineSamples& line_samples, std::uint32_t rate,
                                  const Clock& clock) {
  PushedSpeech result;
  // A resampler that cannot be built leaves the slot as it was; the samples then go
  // through whatever it holds.
  (void)begin_stream(output, rate);
  std::uint64_t count = 0;
  while (auto block = channel.receive()) {
    if (!result.first_audio && !block->empty()) result.first_audio = clock.now();
    line_samples.with(
        [&](std::vector<float>& all) { all.insert(all.end(), block->begin(), block->end()); });
    count += block->size();
    if (auto pushed = push_mono(output, *block); !pushed) {
      session_log().warn("push_mono failed error={}", audio_error_display(pushed.error()));
      result.output_failed = std::move(pushed.error());
      channel.close_receiving();
      break;
    }
  }
  if (auto flushed = finish_stream(output); !flushed && !result.output_failed)
    result.output_failed = std::move(flushed.error());
  result.seconds = static_cast<double>(count) / static_cast<double>(rate == 0 ? 1 : rate);
  return result;
}

LineAudio LineAudio::start(Session& session, const boost::asio::any_io_executor& waiter,
                           std::shared_ptr<OutputStream> output, std::uint32_t rate,
                           SpeechStream speech) {
  LineAudio line;
  line.speech_ = std::move(speech.session);
  line.rate_ = rate;
  line.samples_ = std::make_shared<LineSamples>();
  line.channel_ = std::make_shared<SpeechChannel>();
  line.pusher_ = BlockingJob<PushedSpeech>::start(
      *session.blocking, waiter,
      [channel = line.channel_, out = std::move(output), samples = line.samples_, rate,
       &clock = session.clock] {
        try {
          return push_speech_blocking(*channel, *out, *samples, rate, clock);
        } catch (...) {
          log_dropped_failure("speech push", std::current_exception());
          throw;
        }
      });
  line.forwarder_ = TaskHandle::spawn(
      session.executor, forward_speech_audio(SpeechSender(line.channel_), std::move(speech.audio)));
  return line;
}

boost::asio::awaitable<void> LineAudio::stop() {
  co_await speech_->cancel();
  // The forwarder is not waited for: once the channel is closed nothing it still reads
  // can reach the ring.
  forwarder_.abort();
  channel_->close();
  (void)co_await pusher_.join();
}

boost::asio::awaitable<PushedSpeech> LineAudio::finish() {
  co_await forwarder_.join();
  std::optional<PushedSpeech> joined = co_await pusher_.join();
  PushedSpeech pushed = joined ? std::move(*joined) : PushedSpeech{};
  pushed.speech_failed = channel_->failure();
  co_return pushed;
}

std::vector<float> LineAudio::take_samples() {
  return samples_->with([](std::vector<float>& all) { return std::exchange(all, {}); });
}

}  // namespace kestrelon
