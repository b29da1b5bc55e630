// A device back end for tests: devices are declared by the test, and streams do nothing
// by themselves. The test calls render() to run one period of the render callback on its
// own thread, capture() to deliver a capture block, and fail() to report a stream error,
// so exact rules are checked without a sound server or real time.
//
// Thread-safe for the calls a test makes; the stream pointers stay valid while the
// stream lives.
#pragma once

#include <mutex>
#include <span>
#include <string>
#include <vector>

#include "audio/device.hpp"

namespace kestrelon::testing {

class FakeAudioBackend final : public DeviceBackend {
 public:
  class Stream final : public DeviceStream {
   public:
    Stream(FakeAudioBackend& owner, AudioDevice device, StreamConfig config)
        : owner_(owner), device(std::move(device)), config(config) {}
    ~Stream() override {
      std::lock_guard lock(owner_.mutex_);
      std::erase(owner_.streams_, this);
    }
    std::expected<void, std::string> start() override {
      if (!owner_.start_error.empty()) return std::unexpected(owner_.start_error);
      started = true;
      return {};
    }
    // One render period of `samples` samples; returns what the callback wrote.
    std::vector<float> render(std::size_t samples) {
      std::vector<float> buffer(samples, -7.0f);
      render_callback(std::span<float>(buffer));
      return buffer;
    }
    void capture(const CaptureBlock& block) { capture_callback(block); }
    void fail(std::string_view text) { error_callback(text); }

    FakeAudioBackend& owner_;
    AudioDevice device;
    StreamConfig config;
    bool started = false;
    RenderCallback render_callback;
    CaptureCallback capture_callback;
    StreamErrorCallback error_callback;
  };

  // Declares a device; `name` empty leaves it nameless, `config_error` non-empty makes its
  // default format unreadable.
  AudioDevice& add(Direction dir, std::string name, std::uint32_t rate = 48000,
                   std::uint16_t channels = 2, std::string config_error = {}) {
    AudioDevice d;
    d.id = "fake-" + std::to_string(devices_.size());
    d.direction = dir;
    if (!name.empty()) d.name = std::move(name);
    if (config_error.empty())
      d.config = StreamConfig{rate, channels, SampleFormat::f32};
    else
      d.config = std::unexpected(std::move(config_error));
    devices_.push_back(std::move(d));
    return devices_.back();
  }
  void set_default(Direction dir, const std::string& id) {
    (dir == Direction::render ? default_render_ : default_capture_) = id;
  }

  std::string enumeration_error;
  std::string build_error;
  std::string start_error;

  std::expected<std::vector<AudioDevice>, std::string> devices(Direction d) override {
    if (!enumeration_error.empty()) return std::unexpected(enumeration_error);
    std::vector<AudioDevice> out;
    for (const AudioDevice& dev : devices_)
      if (dev.direction == d) out.push_back(dev);
    return out;
  }
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction d) override {
    const std::string& id = d == Direction::render ? default_render_ : default_capture_;
    for (const AudioDevice& dev : devices_)
      if (dev.id == id) return std::optional<AudioDevice>(dev);
    return std::optional<AudioDevice>();
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice& device, const StreamConfig& config, RenderCallback data,
      StreamErrorCallback error) override {
    if (!build_error.empty()) return std::unexpected(build_error);
    auto s = std::make_unique<Stream>(*this, device, config);
    s->render_callback = std::move(data);
    s->error_callback = std::move(error);
    std::lock_guard lock(mutex_);
    streams_.push_back(s.get());
    return std::unique_ptr<DeviceStream>(std::move(s));
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice& device, const StreamConfig& config, CaptureCallback data,
      StreamErrorCallback error) override {
    if (!build_error.empty()) return std::unexpected(build_error);
    auto s = std::make_unique<Stream>(*this, device, config);
    s->capture_callback = std::move(data);
    s->error_callback = std::move(error);
    std::lock_guard lock(mutex_);
    streams_.push_back(s.get());
    return std::unique_ptr<DeviceStream>(std::move(s));
  }

  // The most recently built stream that is still alive, or nullptr.
  Stream* last_stream() {
    std::lock_guard lock(mutex_);
    return streams_.empty() ? nullptr : streams_.back();
  }

 private:
  std::vector<AudioDevice> devices_;
  std::string default_render_;
  std::string default_capture_;
  std::mutex mutex_;
  std::vector<Stream*> streams_;
};

}  // namespace kestrelon::testing
