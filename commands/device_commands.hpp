// The audio view's and the activity feed's commands: the device lists for the output
// and microphone choosers (main thread), the output's test tone and the export of a
// spoken line as a clip (tasks).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "audio/device.hpp"
#include "commands/command.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"

namespace kestrelon::commands {

// The reply of export_clip.
struct ClipReply {
  std::string path;
  bool video = false;
  double seconds = 0;
};

// Half a second of a 440 Hz sine at amplitude 0.3 that fades linearly to nothing, mono at
// the given rate (no samples below 2 Hz).
std::vector<float> test_tone(std::uint32_t rate);

// The system's devices (audio_devices). Never fails.
Reply get_devices(AppState& state, const Args& args);
// Opens the output anew on the configured device and plays the test tone on it; answers
// once the tone has played out (or the drain wait of at most 10 s has ended). Null, or
// the error text of opening the output.
boost::asio::awaitable<Reply> test_output(std::shared_ptr<AppState> state, Args args);
// `activityId` (text or null): saves that spoken line (the newest one when null) as a
// clip. The ClipReply, or the export's error text.
boost::asio::awaitable<Reply> export_clip(std::shared_ptr<AppState> state, Args args);

}  // namespace kestrelon::commands

namespace kestrelon {

template <>
struct json::Record<commands::ClipReply> {
  static constexpr std::string_view name = "ClipExport";
  static constexpr auto fields =
      std::tuple{json::required("path", &commands::ClipReply::path),
                 json::required("video", &commands::ClipReply::video),
                 json::required("seconds", &commands::ClipReply::seconds)};
};

}  // namespace kestrelon
