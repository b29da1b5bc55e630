// The clip's vertical card video, made by the outside program ffmpeg: a dark 1080 x 1920
// background, a translucent panel with the wrapped caption, the persona's name above it,
// an optional "Requested by" line, a small watermark and the caption link, over the
// clip's mixed audio.
//
// Every text reaches ffmpeg through a small text file of its own read with `textfile=`
// and `expansion=none`, and ffmpeg runs in the clips folder with bare file names, so no
// text or path is ever parsed by the filter-graph syntax: apostrophes, colons, percent
// signs and backslashes in names and captions show as they are.
//
// make_clip_video blocks until ffmpeg ends (at most the time limit, after which ffmpeg
// is killed and its partial output removed): call it on the blocking pool. Thread-safe;
// concurrent calls must use distinct file names.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

inline constexpr std::string_view kClipWatermark = "AI narrator \u00b7 Kestrelon";
inline constexpr std::chrono::milliseconds kFfmpegLimit{90'000};
inline constexpr std::chrono::milliseconds kFfmpegProbeLimit{10'000};

// File names (bare, inside `folder`) of one video run.
struct ClipVideoFiles {
  std::filesystem::path folder;  // ffmpeg's working folder: the clips folder
  std::string wav;               // the mixed audio
  std::string caption;           // the wrapped caption lines
  std::string title;             // the other texts, one file each, written by make_clip_video
  std::string requested_by;
  std::string watermark;
  std::string link;
  std::string mp4;  // the output
};

struct ClipVideoRequest {
  std::filesystem::path ffmpeg;
  std::optional<std::filesystem::path> font_file;
  std::string title;  // the persona's name
  std::optional<std::string> requester;
  std::string caption_link;
  ClipVideoFiles files;
  std::chrono::milliseconds limit = kFfmpegLimit;
  // A stop request ends ffmpeg and its group at once.
  std::stop_token stop;
};

// The setting text trimmed; blank means "ffmpeg" on the search path. Runs it with
// "-version" (output discarded) and gives it back when it exits 0 within the probe limit.
std::optional<std::filesystem::path> resolve_ffmpeg(
    std::string_view setting, std::chrono::milliseconds limit = kFfmpegProbeLimit);

// A text for one drawn line: control characters (U+0000-U+001F, U+007F-U+009F) become
// spaces, invalid UTF-8 is repaired.
std::string drawtext_line(std::string_view text);

// The filter graph, naming the text files of `files`.
std::string clip_video_filter(const std::optional<std::filesystem::path>& font_file,
                              const ClipVideoFiles& files);
// The 32 arguments of the video step.
std::vector<std::string> clip_video_args(const std::optional<std::filesystem::path>& font_file,
                                         const ClipVideoFiles& files);

// Writes the four one-line text files, runs ffmpeg and removes those text files again.
// On failure the text is one of "ffmpeg failed to start: {}", "ffmpeg timed out",
// "ffmpeg stopped: the program is ending", "ffmpeg exited {}: {}"; a partial MP4 is removed.
std::expected<void, std::string> make_clip_video(const ClipVideoRequest& request);

}  // namespace kestrelon
