// The one error of the audio engine. Every failure of the device layer, the decoder and
// the converter is turned into text where it happens; no structured cause survives.
//
// Thread safety: a plain value type and pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrelon {

struct AudioError {
  enum class Kind : std::uint8_t {
    NoSuchOutput = 0,
    NoDefaultOutput = 1,
    NoSuchInput = 2,
    NoDefaultInput = 3,
    Device = 4,
    Stream = 5,
    Decode = 6,
    Resample = 7,
  };

  Kind kind = Kind::Device;
  // The requested name (NoSuch*) or the layer's text (Device, Stream, Decode, Resample).
  std::string text;

  static AudioError no_such_output(std::string name) {
    return {Kind::NoSuchOutput, std::move(name)};
  }
  static AudioError no_default_output() { return {Kind::NoDefaultOutput, {}}; }
  static AudioError no_such_input(std::string name) { return {Kind::NoSuchInput, std::move(name)}; }
  static AudioError no_default_input() { return {Kind::NoDefaultInput, {}}; }
  static AudioError device(std::string text) { return {Kind::Device, std::move(text)}; }
  static AudioError stream(std::string text) { return {Kind::Stream, std::move(text)}; }
  static AudioError decode(std::string text) { return {Kind::Decode, std::move(text)}; }
  static AudioError resample(std::string text) { return {Kind::Resample, std::move(text)}; }

  bool operator==(const AudioError&) const = default;
};

template <class T>
using AudioResult = std::expected<T, AudioError>;

// The text that errors, activity entries and command replies show.
std::string audio_error_display(const AudioError& e);
// The variant's name, and for variants that carry text that text quoted and escaped:
// NoSuchOutput("Cable"), NoDefaultOutput.
std::string audio_error_debug(const AudioError& e);

}  // namespace kestrelon
