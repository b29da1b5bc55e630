// The clip configuration that the shell builds from the settings and the session keeps.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace kestrelon {

// Where clips go, which ffmpeg makes their videos and what the video card shows.
struct ClipConfig {
  std::filesystem::path dir;
  // Shown at the foot of the video card.
  std::string caption_link;
  // Absent: clips are WAV and text only.
  std::optional<std::filesystem::path> ffmpeg;
  std::optional<std::filesystem::path> font_file;
  // Target length; the shell stores the setting raised to at least 5.
  std::uint32_t clip_seconds = 15;
};

}  // namespace kestrelon
