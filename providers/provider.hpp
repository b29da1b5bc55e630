// The interfaces through which the session reaches every outside service: writers,
// speakers with their two-sided speech streams, and transcribers.
//
// Every asynchronous operation is a lazy coroutine: nothing is sent before the returned
// awaitable is first awaited, and dropping it unawaited does nothing. Text arguments are
// borrowed until the operation completes. Implementations log nothing; every failure is
// returned as a ProviderError.
//
// Thread safety: provider objects (Writer, Speaker, Transcriber) are immutable and may
// serve several operations at once from several tasks. A TextStream is read by one task
// at a time. The two halves of a SpeechStream share one connection and are meant to be
// driven by two tasks at the same time, each half by one task.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "providers/provider_error.hpp"
#include "providers/records.hpp"

namespace kestrelon {

template <class T>
using Task = boost::asio::awaitable<T>;

struct SizeHint {
  std::size_t lower = 0;
  std::optional<std::size_t> upper;
};

// A written reply as it arrives. next() yields a text piece (possibly empty, not cut at
// word boundaries), an error item, or nothing at the end of the reply. Dropping the
// stream closes the reply.
class TextStream {
 public:
  virtual ~TextStream() = default;
  virtual Task<std::optional<ProviderResult<std::string>>> next() = 0;
  virtual SizeHint size_hint() const { return {}; }
};

// Text side of one streamed utterance.
class SpeechSession {
 public:
  virtual ~SpeechSession() = default;
  // Fails with Protocol "utterance already finished" after finish or cancel.
  virtual Task<ProviderResult<void>> push_text(std::string_view text) = 0;
  virtual Task<ProviderResult<void>> finish() = 0;
  // Marks the utterance finished and closes the connection; never fails.
  virtual Task<void> cancel() = 0;
};

// Audio side of one streamed utterance.
class SpeechAudio {
 public:
  virtual ~SpeechAudio() = default;
  // The next chunk, or nothing once the utterance has ended.
  virtual Task<ProviderResult<std::optional<AudioChunk>>> next_chunk() = 0;
};

// One utterance: both halves share one connection, which closes when both are dropped.
struct SpeechStream {
  std::unique_ptr<SpeechSession> session;
  std::unique_ptr<SpeechAudio> audio;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual std::string_view name() const = 0;
  // Sends the request and waits for the reply's status; the text arrives on the stream.
  virtual Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest request) = 0;
};

class Speaker {
 public:
  virtual ~Speaker() = default;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t sample_rate() const = 0;
  virtual Task<ProviderResult<SpeechStream>> speak(std::string_view voice) = 0;
  // The bytes of a complete WAV file of the whole text.
  virtual Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view voice,
                                                                 std::string_view text) = 0;
};

class Transcriber {
 public:
  virtual ~Transcriber() = default;
  virtual std::string_view name() const = 0;
  // Mono samples at 16000 Hz; the recognised text trimmed, empty when nothing was heard.
  virtual Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) = 0;
};

}  // namespace kestrelon
