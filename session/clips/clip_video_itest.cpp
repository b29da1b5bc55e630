// The card video made by Debian's ffmpeg: checked with ffprobe (streams, duration) and by
// looking at one rendered frame, where a title full of characters that the filter-graph
// syntax treats specially must show whole.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "core/wav.hpp"
#include "session/clips/clip_mix.hpp"
#include "session/clips/clip_video.hpp"
#include "testing/audio_analysis.hpp"
#include "testing/listen_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

// The first and last columns of a grey band whose pixels are brighter than the dark
// background; {-1, -1} for an empty band.
std::pair<int, int> ink_extent(const std::string& gray, int width) {
  int first = -1, last = -1;
  for (std::size_t i = 0; i < gray.size(); ++i) {
    if (static_cast<unsigned char>(gray[i]) < 100) continue;
    const int x = static_cast<int>(i % static_cast<std::size_t>(width));
    if (first < 0 || x < first) first = x;
    last = std::max(last, x);
  }
  return {first, last};
}

// The title drawn by ffmpeg straight from a text file onto the background, as reference.
std::pair<int, int> reference_title(const testing::TempDir& dir, const std::string& title) {
  testing::write_file(dir / "ref.txt", title);
  const std::string gray = testing::run_output(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                 "color=c=0x0f1216:s=1080x90", "-vf",
                 "drawtext=expansion=none:textfile='" + (dir / "ref.txt").string() +
                     "':fontsize=40:fontcolor=0xf0be66:x=(w-text_w)/2:y=20,format=gray",
                 "-frames:v", "1", "-f", "rawvideo", "-"});
  return ink_extent(gray, 1080);
}

TEST(ClipVideoReal, Mp4HasItsStreamsAndShowsAnAwkwardTitleWhole) {
  testing::TempDir dir{"kestrelon-clipvideo"};
  const std::string title = "O'Neil: 100% \\ clutch";
  const auto line = testing::tone(330.0, 1.5, 24000, 0.4);
  const auto mixed = mix_clip_audio(line, 24000, {}, 15);
  const auto wav = write_wav(mixed, 48000, 1);
  testing::write_file(dir / "c.wav", std::string(wav.begin(), wav.end()));
  testing::write_file(dir / "c.txt", "that was\nclose: 100%");

  ClipVideoRequest r;
  r.ffmpeg = "ffmpeg";
  r.title = title;
  r.requester = "Ann's \"best\" fan";
  r.caption_link = "example.test/%{pts}";
  r.files = {dir.path(), "c.wav", "c.txt", "c.t.txt", "c.r.txt", "c.w.txt", "c.l.txt", "c.mp4"};
  auto made = make_clip_video(r);
  ASSERT_TRUE(made) << made.error();
  ASSERT_TRUE(std::filesystem::exists(dir / "c.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c.t.txt"));

  const std::string probe =
      testing::run_output("ffprobe", {"-v", "error", "-show_entries",
                                      "stream=codec_type,codec_name,width,height,duration", "-of",
                                      "default=noprint_wrappers=1", (dir / "c.mp4").string()});
  const auto video = probe.find("codec_name=h264\ncodec_type=video\nwidth=1080\nheight=1920\n");
  const auto audio = probe.find("codec_name=aac\ncodec_type=audio\n");
  ASSERT_NE(video, std::string::npos) << probe;
  ASSERT_NE(audio, std::string::npos) << probe;
  const auto duration_after = [&](std::size_t from) {
    return std::stod(probe.substr(probe.find("duration=", from) + 9));
  };
  const double seconds = static_cast<double>(mixed.size()) / 48000.0;
  EXPECT_NEAR(duration_after(audio), seconds, 0.1) << probe;
  // ffmpeg 5.1 stops the endless background a little after the audio ends.
  EXPECT_GE(duration_after(video), seconds - 0.1) << probe;
  EXPECT_LT(duration_after(video), seconds + 1.5) << probe;

  // The title band of one frame: above the panel, 70 pixels over it.
  const std::string band = testing::run_output(
      "ffmpeg", {"-hide_banner", "-loglevel", "error", "-ss", "0.5", "-i", (dir / "c.mp4").string(),
                 "-frames:v", "1", "-vf", "crop=1080:90:0:1920-560-70-20,format=gray", "-f",
                 "rawvideo", "-"});
  ASSERT_EQ(band.size(), 1080u * 90u);
  const auto shown = ink_extent(band, 1080);
  const auto expected = reference_title(dir, title);
  ASSERT_GE(expected.first, 0);
  EXPECT_NEAR(shown.first, expected.first, 3);
  EXPECT_NEAR(shown.second, expected.second, 3);
  // The reference can tell: without its backslash the title is clearly narrower.
  const auto without = reference_title(dir, "O'Neil: 100%  clutch");
  EXPECT_GT((expected.second - expected.first) - (without.second - without.first), 8);
}

}  // namespace
}  // namespace kestrelon
