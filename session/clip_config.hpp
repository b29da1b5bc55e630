// The clip configuration that the shell builds from the settings, the spoken lines kept
// for export, and the session's clip state that holds both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/director.hpp"
#include "core/guarded.hpp"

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

// A spoken line kept for clip export.
struct ClipCandidate {
  std::string activity_id;  // the line's `spoke` entry
  std::string text;
  std::string caption;
  std::string persona_id;
  std::string persona_name;
  std::optional<ViewerRequest> request;
  std::vector<float> samples;  // mono, at sample_rate
  std::uint32_t sample_rate = 0;
  std::vector<float> bed;  // the clip bed's mono samples at the line's end
  std::uint64_t at_ms = 0;
};
inline constexpr std::size_t kClipCandidates = 6;

// The session's clips. The shell sets `config`; the line pipeline adds a candidate after
// each spoken line (the newest last, at most kClipCandidates) and a clip export reads them.
// Thread-safe: each field has its own lock, held for a copy or a short update; `config`
// before the clip bed's locks (session/clip_bed.hpp) before `candidates`.
struct ClipPort {
  // None: clips are off.
  RwSlot<std::optional<ClipConfig>> config;
  Guarded<std::deque<ClipCandidate>> candidates;
};

}  // namespace kestrelon
