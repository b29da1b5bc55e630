/*
 * Renders an AudioError as text in two forms, a sentence for people and a compact form for logs
 * and tests of equality by eye. Neither keeps state. The compact form takes the variant's name
 * from a table and appends the text, quoted and escaped, for kinds that carry one.
 */
#include "audio/audio_error.hpp"

#include <array>

#include <fmt/format.h>

namespace kestrelon {

namespace {

// Indexed by the numeric value of Kind, so the order must follow the enum.
constexpr std::array<std::string_view, 8> kKindNames{
    "NoSuchOutput", "NoDefaultOutput", "NoSuchInput", "NoDefaultInput",
    "Device",       "Stream",          "Decode",      "Resample"};

bool carries_text(AudioError::Kind k) {
  return k != AudioError::Kind::NoDefaultOutput && k != AudioError::Kind::NoDefaultInput;
}

void append_quoted(std::string& out, std::string_view s) {
  out += '"';
  // Unsigned, so that UTF-8 bytes from 0x80 up cannot turn negative and pass for control
  // characters below 0x20.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0x20 || c == 0x7f)
          out += fmt::format("\\u{{{:x}}}", c);
        else
          out += static_cast<char>(c);
    }
  }
  out += '"';
}

}  // namespace

std::string audio_error_display(const AudioError& e) {
  using K = AudioError::Kind;
  switch (e.kind) {
    case K::NoSuchOutput:
      return fmt::format("no output device matches '{}'", e.text);
    case K::NoDefaultOutput:
      return "no default output device";
    case K::NoSuchInput:
      return fmt::format("no input device matches '{}'", e.text);
    case K::NoDefaultInput:
      return "no default input device";
    case K::Device:
      return fmt::format("device error: {}", e.text);
    case K::Stream:
      return fmt::format("stream error: {}", e.text);
    case K::Decode:
      return fmt::format("decode error: {}", e.text);
    case K::Resample:
      return fmt::format("resample error: {}", e.text);
  }
  // Reached only by a value outside the enum; audio_error_debug falls back to Device as well.
  return "device error: " + e.text;
}

std::string audio_error_debug(const AudioError& e) {
  const auto index = static_cast<std::size_t>(e.kind);
  std::string out(index < kKindNames.size() ? kKindNames[index] : "Device");
  if (carries_text(e.kind)) {
    out += '(';
    append_quoted(out, e.text);
    out += ')';
  }
  return out;
}

}  // namespace kestrelon
