// The session's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include "session/activity_log.hpp"
#include "session/clip_config.hpp"
#include "session/clips/clip_mix.hpp"
#include "session/clips/clip_video.hpp"
#include "session/listen/mic_listener.hpp"
#include "session/session.hpp"
#include "session/session_text.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

// Several rows depend on each other: at 48000 Hz the 28800-sample tail is 0.6 s and the
// 7200-sample ramp 0.15 s, so a new rate alters what the sample counts mean in time.
TEST(SessionDefaults, HistoryClipsLimitsAndTheListener) {
  // count() drops the unit, so a duration retyped from milliseconds to seconds fails its row even
  // at equal length: 90 against 90'000. Struct defaults are read from a freshly built ClipConfig
  // and ListenOptions.
  testing::expect_defaults({
      {"activity history, entries", kActivityHistory, 200},
      {"activity channel, entries", kActivityChannel, 256},
      {"clip candidates kept", kClipCandidates, 6},
      {"clip rate, Hz", kClipRate, 48000},
      {"line end before the clip's end, samples", kClipLineTail, 28800},
      {"bed duck ramp, samples", kClipDuckRamp, 7200},
      {"caption width, columns", kCaptionWidth, 26},
      {"caption lines at most", kCaptionLines, 6},
      {"clip length, s", ClipConfig{}.clip_seconds, 15},
      {"ffmpeg time limit, ms", kFfmpegLimit.count(), 90'000},
      {"microphone receive wait, ms", ListenOptions{}.receive_timeout.count(), 250},
      {"moment text, characters at most", kMaxMomentTextChars, 4000},
  });
}

}  // namespace
}  // namespace kestrelon
