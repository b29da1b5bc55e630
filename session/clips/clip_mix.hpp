// The pure steps of clip export: mixing a line over the clip bed, wrapping the caption
// for the video card, and the parts of a clip's file name.
//
// Plain computation; safe from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

inline constexpr std::uint32_t kClipRate = 48000;
// The line ends this long before the clip's end, and the clip is at least the line plus
// kClipMinTail samples.
inline constexpr std::size_t kClipLineTail = 28800;
inline constexpr std::size_t kClipMinTail = 45600;
inline constexpr std::size_t kClipDuckRamp = 7200;
inline constexpr std::size_t kCaptionWidth = 26;
inline constexpr std::size_t kCaptionLines = 6;

// 48 kHz mono: the bed (the newest clip_seconds of it) at 0.8, ducked to 0.3 under the
// line with 150 ms ramps, and the line converted to 48 kHz and added at full level.
std::vector<float> mix_clip_audio(std::span<const float> line, std::uint32_t line_rate,
                                  std::span<const float> bed, std::uint32_t clip_seconds);

// Words at runs of Unicode white space, greedily packed into lines of at most `width`
// bytes (a longer word stands alone); beyond `max_lines` the rest is dropped and the last
// line cut to width - 1 bytes and given "…".
std::vector<std::string> wrap_caption(std::string_view text, std::size_t width,
                                      std::size_t max_lines);

// The persona id as a file-name part: [A-Za-z0-9_-] kept, others "-", outer dashes
// removed, at most 32 characters.
std::string clip_name_part(std::string_view persona_id);

// "YYYYMMDD-HHMMSS-<name part>" of the candidate's UTC time.
std::string clip_base_name(std::uint64_t at_ms, std::string_view persona_id);

}  // namespace kestrelon
