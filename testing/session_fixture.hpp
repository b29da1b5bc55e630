// In-process scripted providers for the session's tests: a writer that replies with
// given pieces (or fails where told) and a speaker that turns every pushed piece into a
// block of audio, recording what it was sent.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "providers/provider.hpp"

namespace kestrelon::testing {

// One reply: text pieces, each optionally replaced by an error.
using ReplyItem = std::variant<std::string, ProviderError>;

class ScriptedWriter final : public Writer {
 public:
  explicit ScriptedWriter(std::string name = "hosted") : name_(std::move(name)) {}

  std::string_view name() const override { return name_; }

  // Replies are used in order; once they run out the last one used repeats.
  void reply(std::vector<ReplyItem> items) {
    std::lock_guard lock(mutex_);
    replies_.push_back(std::move(items));
  }
  void fail_next_write(ProviderError e) {
    std::lock_guard lock(mutex_);
    write_failure_ = std::move(e);
  }
  std::vector<WriteRequest> requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest request) override {
    std::vector<ReplyItem> items;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(request);
      if (write_failure_) {
        auto e = std::move(*write_failure_);
        write_failure_.reset();
        co_return std::unexpected(std::move(e));
      }
      if (!replies_.empty()) {
        last_ = std::move(replies_.front());
        replies_.pop_front();
      }
      items = last_;
    }
    co_return std::make_unique<Stream>(std::move(items));
  }

 private:
  class Stream final : public TextStream {
   public:
    explicit Stream(std::vector<ReplyItem> items) : items_(std::move(items)) {}
    Task<std::optional<ProviderResult<std::string>>> next() override {
      if (pos_ >= items_.size()) co_return std::nullopt;
      ReplyItem& item = items_[pos_++];
      if (auto* e = std::get_if<ProviderError>(&item))
        co_return ProviderResult<std::string>(std::unexpected(*e));
      co_return ProviderResult<std::string>(std::get<std::string>(item));
    }

   private:
    std::vector<ReplyItem> items_;
    std::size_t pos_ = 0;
  };

  std::string name_;
  mutable std::mutex mutex_;
  std::deque<std::vector<ReplyItem>> replies_;
  std::vector<ReplyItem> last_;
  std::optional<ProviderError> write_failure_;
  std::vector<WriteRequest> requests_;
};

// Each pushed piece becomes one chunk of `samples_per_piece` samples of 0.25; finish()
// sends a final empty chunk. Records every call.
class ScriptedSpeaker final : public Speaker {
 public:
  explicit ScriptedSpeaker(std::string name = "hosted", std::uint32_t rate = 24000,
                           std::size_t samples_per_piece = 2400)
      : name_(std::move(name)), rate_(rate), per_piece_(samples_per_piece) {}

  struct Log {
    std::mutex mutex;
    std::vector<std::string> voices;
    std::vector<std::string> pushed;
    int finished = 0;
    int cancelled = 0;
  };
  std::shared_ptr<Log> log = std::make_shared<Log>();
  // When set, speak() fails with it.
  std::optional<ProviderError> speak_failure;
  // When set, the n-th push_text (from 0) of every utterance fails.
  std::optional<int> fail_push_at;
  // When set, the audio side breaks off with it where the final chunk would come.
  std::optional<ProviderError> audio_failure;
  // When not empty, the samples of every piece's chunk (instead of 0.25s).
  std::vector<float> piece_samples;

  std::string_view name() const override { return name_; }
  std::uint32_t sample_rate() const override { return rate_; }

  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override {
    {
      std::lock_guard lock(log->mutex);
      log->voices.emplace_back(voice);
    }
    if (speak_failure) co_return std::unexpected(*speak_failure);
    auto executor = co_await boost::asio::this_coro::executor;
    auto line = std::make_shared<Line>(executor);
    SpeechStream stream;
    std::vector<float> piece =
        piece_samples.empty() ? std::vector<float>(per_piece_, 0.25f) : piece_samples;
    stream.session = std::make_unique<Utterance>(line, log, std::move(piece), rate_, fail_push_at);
    stream.audio = std::make_unique<Audio>(line, audio_failure);
    co_return stream;
  }

  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view,
                                                         std::string_view) override {
    co_return std::unexpected(ProviderError::protocol("render not scripted"));
  }

 private:
  struct Line {
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code,
                                                       std::optional<AudioChunk>)>
        chunks;
    explicit Line(const boost::asio::any_io_executor& ex) : chunks(ex, 1024) {}
  };

  class Utterance final : public SpeechSession {
   public:
    Utterance(std::shared_ptr<Line> line, std::shared_ptr<Log> log, std::vector<float> piece,
              std::uint32_t rate, std::optional<int> fail_at)
        : line_(std::move(line)),
          log_(std::move(log)),
          piece_(std::move(piece)),
          rate_(rate),
          fail_at_(fail_at) {}
    Task<ProviderResult<void>> push_text(std::string_view text) override {
      if (done_) co_return std::unexpected(ProviderError::protocol("utterance already finished"));
      if (fail_at_ && pushes_ == *fail_at_)
        co_return std::unexpected(ProviderError::websocket("scripted push failure"));
      ++pushes_;
      {
        std::lock_guard lock(log_->mutex);
        log_->pushed.emplace_back(text);
      }
      line_->chunks.try_send(boost::system::error_code{}, AudioChunk{piece_, rate_, false});
      co_return ProviderResult<void>{};
    }
    Task<ProviderResult<void>> finish() override {
      done_ = true;
      {
        std::lock_guard lock(log_->mutex);
        ++log_->finished;
      }
      line_->chunks.try_send(boost::system::error_code{}, AudioChunk{{}, rate_, true});
      co_return ProviderResult<void>{};
    }
    Task<void> cancel() override {
      done_ = true;
      {
        std::lock_guard lock(log_->mutex);
        ++log_->cancelled;
      }
      line_->chunks.try_send(boost::system::error_code{}, std::nullopt);
      co_return;
    }

   private:
    std::shared_ptr<Line> line_;
    std::shared_ptr<Log> log_;
    std::vector<float> piece_;
    std::uint32_t rate_;
    std::optional<int> fail_at_;
    int pushes_ = 0;
    bool done_ = false;
  };

  class Audio final : public SpeechAudio {
   public:
    Audio(std::shared_ptr<Line> line, std::optional<ProviderError> failure)
        : line_(std::move(line)), failure_(std::move(failure)) {}
    Task<ProviderResult<std::optional<AudioChunk>>> next_chunk() override {
      auto chunk = co_await line_->chunks.async_receive(boost::asio::use_awaitable);
      if (failure_ && chunk && chunk->is_final) co_return std::unexpected(*failure_);
      co_return chunk;
    }

   private:
    std::shared_ptr<Line> line_;
    std::optional<ProviderError> failure_;
  };

  std::string name_;
  std::uint32_t rate_;
  std::size_t per_piece_;
};

}  // namespace kestrelon::testing

// ---------------------------------------------------------------------------------------
// A runtime and a session over a small content tree.

#include <chrono>
#include <future>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "session/session.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// The kinds of the history's entries from index `from` on, and the history's length.
inline std::vector<ActivityKind> kinds_since(const Session& session, std::size_t from) {
  std::vector<ActivityKind> out;
  const auto all = recent_entries(session, 1000);
  for (std::size_t i = from; i < all.size(); ++i)
    out.push_back(all[i].kind);
  return out;
}
inline bool has_message(const Session& session, std::string_view message) {
  for (const ActivityEntry& e : recent_entries(session, 1000))
    if (e.message == message) return true;
  return false;
}
inline std::size_t entry_count(const Session& session) {
  return recent_entries(session, 1000).size();
}

inline std::string persona_json(std::string_view id, std::string_view name,
                                std::string_view voice_fields) {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"" + std::string(name) +
         "\",\"tagline\":\"t\",\"role\":\"a co-host\",\"tone\":[\"dry\"],\"voice\":{" +
         std::string(voice_fields) + "}}";
}

inline constexpr std::string_view kArenaPreset = R"({"id":"arena","name":"Arena","description":"d",
"player_term":"player","callouts":{"kill":["got him"]},
"events":{"kill":{"description":"a kill","priority":"high"},
          "death":{"description":"died"},
          "ace":{"description":"ace","priority":"urgent"},
          "loot":{"description":"loot","priority":"low"}}})";

// Two roots: a built-in one with the personas alpha and beta and the preset arena, and
// an empty user root.
struct ContentTree {
  TempDir dir{"kestrelon-session"};
  std::vector<std::filesystem::path> roots{dir / "builtin", dir / "user"};
  ContentTree() {
    write_file(roots[0] / "personas" / "alpha.json",
               persona_json("alpha", "Alpha", R"("cartesia":"voice-a","elevenlabs":"el-a")"));
    write_file(roots[0] / "personas" / "beta.json", persona_json("beta", "Beta", ""));
    write_file(roots[0] / "presets" / "arena.json", kArenaPreset);
    std::filesystem::create_directories(roots[1] / "personas");
  }
};

// Settings that pick the tree's persona alpha and its preset arena.
inline SessionSettings arena_settings() {
  SessionSettings settings = default_settings();
  settings.persona_id = "alpha";
  settings.preset_id = "arena";
  return settings;
}

// Options for a session run on `runtime` by `clock` that speaks into the devices of
// `backend`; all three must outlive the session.
inline SessionOptions fake_output_options(Runtime& runtime, const Clock& clock,
                                          DeviceBackend& backend) {
  SessionOptions o;
  o.executor = runtime.io.get_executor();
  o.clock = &clock;
  o.open_output_stream = [&backend](std::string_view device, float seconds) {
    return kestrelon::open_output_stream(backend, device, seconds);
  };
  return o;
}

}  // namespace kestrelon::testing
