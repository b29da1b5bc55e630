#include "audio/capture_stream.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "audio/devices.hpp"

namespace kestrelon {

namespace {

template <class Sample, class Convert>
CaptureChunk convert(const void* data, std::size_t n, Convert f) {
  const Sample* in = static_cast<const Sample*>(data);
  CaptureChunk out(n);
  for (std::size_t i = 0; i < n; ++i)
    out[i] = f(in[i]);
  return out;
}

}  // namespace

CaptureChunk convert_capture_block(const CaptureBlock& block) {
  switch (block.format) {
    case SampleFormat::i16:
      return convert<std::int16_t>(block.data, block.samples, [](std::int16_t x) {
        return static_cast<float>(x) * (1.0f / 32768.0f);
      });
    case SampleFormat::u16:
      return convert<std::uint16_t>(block.data, block.samples, [](std::uint16_t x) {
        return static_cast<float>(static_cast<int>(x) - 32768) * (1.0f / 32768.0f);
      });
    default:
      return convert<float>(block.data, block.samples, [](float x) { return x; });
  }
}

AudioResult<OpenedCapture> open_capture(DeviceBackend& backend, std::string_view name,
                                        ChunkChannel::Sender chunks, StreamErrorCallback on_error) {
  auto device = find_input_device(backend, name);
  if (!device) return std::unexpected(std::move(device.error()));
  std::string friendly = device_name(*device).value_or("unknown");
  if (!device->config) return std::unexpected(AudioError::device(device->config.error()));
  const StreamConfig config = *device->config;

  switch (config.format) {
    case SampleFormat::f32:
    case SampleFormat::i16:
    case SampleFormat::u16:
      break;
    default:
      return std::unexpected(AudioError::device(
          fmt::format("unsupported input sample format {}", sample_format_name(config.format))));
  }

  // std::function needs a copyable callable: the sender lives behind a shared pointer, so
  // it closes when the device library releases the callback.
  auto sender = std::make_shared<ChunkChannel::Sender>(std::move(chunks));
  CaptureCallback data = [sender](const CaptureBlock& block) {
    sender->try_send(convert_capture_block(block));
  };
  auto stream = backend.build_capture(*device, config, std::move(data), std::move(on_error));
  sender.reset();
  if (!stream) return std::unexpected(AudioError::stream(std::move(stream.error())));
  if (auto started = (*stream)->start(); !started)
    return std::unexpected(AudioError::stream(std::move(started.error())));
  return OpenedCapture{std::move(*stream), std::move(friendly), config};
}

float peak_level_db(std::span<const float> samples) {
  float peak = 0.0f;
  for (float x : samples) {
    const float m = std::fabs(x);
    if (m > peak) peak = m;  // false for NaN, which is thus skipped
  }
  if (peak == 0.0f) return -100.0f;
  return std::max(20.0f * std::log10(peak), -100.0f);
}

}  // namespace kestrelon
