// A device back end for the session's tests: one render device whose stream pulls
// periods on its own thread five times faster than real time and keeps every sample it
// was handed, so a test can check what reached the device and in which order. Its newest
// stream can be made to fail, and opening can be refused, as with a sound server that
// went away.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "audio/device.hpp"

namespace kestrelon::testing {

class FakeRenderBackend final : public DeviceBackend {
 public:
  static constexpr std::uint32_t kRate = 48000;
  static constexpr std::uint16_t kChannels = 2;

  std::expected<std::vector<AudioDevice>, std::string> devices(Direction d) override {
    if (d != Direction::render) return std::vector<AudioDevice>{};
    return std::vector<AudioDevice>{device()};
  }
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction d) override {
    if (d != Direction::render) return std::optional<AudioDevice>{};
    return std::optional<AudioDevice>{device()};
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice&, const StreamConfig& config, RenderCallback data,
      StreamErrorCallback error) override {
    ++tries;
    if (refuse) return std::unexpected(std::string("Connection refused"));
    ++built;
    auto stream = std::make_unique<Stream>(this, config, std::move(data));
    std::lock_guard lock(mutex_);
    fail_latest_ = [s = stream.get(), error = std::move(error)](std::string_view text) {
      s->failed = true;
      error(text);
    };
    return stream;
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice&, const StreamConfig&, CaptureCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("no capture here"));
  }

  // Every sample played so far (interleaved), silence included.
  std::vector<float> played() const {
    std::lock_guard lock(mutex_);
    return played_;
  }
  // The left channel of what was played, without the silent periods.
  std::vector<float> sound() const {
    std::lock_guard lock(mutex_);
    std::vector<float> out;
    for (std::size_t i = 0; i + 1 < played_.size(); i += kChannels)
      if (played_[i] != 0.0f) out.push_back(played_[i]);
    return out;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    played_.clear();
  }
  // Pauses consumption, as a device that has stopped pulling.
  std::atomic<bool> paused{false};
  // While set, no stream opens (a sound server that is gone).
  std::atomic<bool> refuse{false};
  // Streams asked for and streams opened so far.
  std::atomic<int> tries{0};
  std::atomic<int> built{0};
  // The newest stream fails as a lost sound server's does: its error callback fires and
  // it consumes nothing more. Only while that stream is alive.
  void fail_latest(std::string_view text) {
    std::function<void(std::string_view)> fail;
    {
      std::lock_guard lock(mutex_);
      fail = fail_latest_;
    }
    if (fail) fail(text);
  }
  // Long runs switch the record off.
  std::atomic<bool> recording{true};

 private:
  static AudioDevice device() {
    AudioDevice d;
    d.id = "fake";
    d.direction = Direction::render;
    d.name = "Fake Speaker";
    d.config = StreamConfig{kRate, kChannels, SampleFormat::f32};
    return d;
  }

  class Stream final : public DeviceStream {
   public:
    Stream(FakeRenderBackend* owner, StreamConfig config, RenderCallback data)
        : owner_(owner), config_(config), data_(std::move(data)) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::expected<void, std::string> start() override {
      thread_ = std::thread([this] {
        std::vector<float> period(480u * config_.channels);
        while (!stop_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(2));
          if (owner_->paused || failed) continue;
          data_(period);
          if (!owner_->recording) continue;
          std::lock_guard lock(owner_->mutex_);
          owner_->played_.insert(owner_->played_.end(), period.begin(), period.end());
        }
      });
      return {};
    }

   private:
    FakeRenderBackend* owner_;
    StreamConfig config_;
    RenderCallback data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;

   public:
    std::atomic<bool> failed{false};
  };

  mutable std::mutex mutex_;
  std::vector<float> played_;
  std::function<void(std::string_view)> fail_latest_;
};

}  // namespace kestrelon::testing
