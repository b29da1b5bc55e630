// The video step's arguments and its running of ffmpeg, with small shell scripts standing
// in for ffmpeg where a failure, a hang or a probe is the point.
#include "session/clips/clip_video.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "core/child_process.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Writes a shell script with mode 0755, since without the execute bit the launch itself would
// fail, and returns its full path for use as the program.
std::filesystem::path script(const TempDir& dir, std::string_view name, std::string_view body) {
  const auto path = dir / name;
  testing::write_file(path, "#!/bin/sh\n" + std::string(body) + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

// Filled by position, so the order must follow the struct: folder, WAV, caption, title, request,
// watermark, link, MP4. None of these files is created here; the scripts get by without the WAV
// and the caption.
ClipVideoFiles files_in(const std::filesystem::path& folder) {
  return {folder,          "c.wav",           "c.txt",      "c.title.txt",
          "c.request.txt", "c.watermark.txt", "c.link.txt", "c.mp4"};
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" is found twice
// in "aaa".
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto p = hay.find(needle); p != std::string_view::npos; p = hay.find(needle, p + 1))
    ++n;
  return n;
}

TEST(ClipVideo, ArgumentsNameBareFilesAndEveryTextComesFromAFile) {
  const ClipVideoFiles f = files_in("/clips");
  const auto args = clip_video_args(std::nullopt, f);
  // Stops the test on a wrong size, because the fixed indexes below would otherwise read past the
  // end.
  ASSERT_EQ(args.size(), 32u);
  EXPECT_EQ(args[0], "-y");
  EXPECT_EQ(args[7], "color=c=0x0f1216:s=1080x1920:r=30");
  EXPECT_EQ(args[9], "c.wav");
  EXPECT_EQ(args[10], "-filter_complex");
  EXPECT_EQ(args[13], "[v]");
  EXPECT_EQ(args[15], "1:a");
  EXPECT_EQ(args[18], "libx264");
  EXPECT_EQ(args[30], "+faststart");
  EXPECT_EQ(args[31], "c.mp4");
  const std::string& filter = args[11];
  EXPECT_EQ(filter,
            "[0:v]drawbox=x=0:y=ih-560:w=iw:h=560:color=0x0f1216@0.75:t=fill,"
            "drawtext=expansion=none:textfile='c.txt':fontsize=58:fontcolor=white:"
            "line_spacing=12:x=(w-text_w)/2:y=h-500,"
            "drawtext=expansion=none:textfile='c.title.txt':fontsize=40:fontcolor=0xf0be66:"
            "x=(w-text_w)/2:y=h-560-70,"
            "drawtext=expansion=none:textfile='c.request.txt':fontsize=32:fontcolor=0xb8bcc4:"
            "x=(w-text_w)/2:y=h-200,"
            "drawtext=expansion=none:textfile='c.watermark.txt':fontsize=26:fontcolor=0x8a8f98:"
            "x=40:y=40,"
            "drawtext=expansion=none:textfile='c.link.txt':fontsize=34:fontcolor=0xf0be66:"
            "x=(w-text_w)/2:y=h-110[v]");
  EXPECT_EQ(count(filter, "fontfile"), 0u);

  const std::string with_font =
      clip_video_args(std::filesystem::path("C:\\Fonts\\it's.ttf"), f)[11];
  // Five is one per drawtext filter, so a filter that missed the shared font prefix would show up.
  // The backslashes have become slashes and the apostrophe is gone.
  EXPECT_EQ(count(with_font, "drawtext=fontfile='C:/Fonts/its.ttf':expansion=none:"), 5u);
}

TEST(ClipVideo, DrawnLinesTurnControlCharactersIntoSpaces) {
  EXPECT_EQ(drawtext_line("O'Neil: 100% \\ clutch"), "O'Neil: 100% \\ clutch");
  // The literal is split after \x7f because a hex escape would swallow the following d as another
  // digit. Tab, newline, DEL and the two-byte U+0085 each give exactly one space, and the é after
  // them is kept.
  EXPECT_EQ(drawtext_line("a\tb\nc\x7f"
                          "d\u0085e\u00e9"),
            "a b c d e\u00e9");
  // The byte 0xFF never occurs in valid UTF-8, so the repair puts U+FFFD in its place.
  EXPECT_EQ(drawtext_line("bad \xff"), "bad \ufffd");
}

TEST(ClipVideo, ExitStatusAndErrorLine) {
  TempDir dir;
  ClipVideoRequest r;
  r.files = files_in(dir.path());
  r.title = "Host";
  // Two error lines, the first with a carriage return: only the first is reported.
  r.ffmpeg = script(dir, "fails", "printf 'bad filter\\r\\nsecond line\\n' >&2; exit 1");
  auto failed = make_clip_video(r);
  ASSERT_FALSE(failed);
  // The doubled wording is expected: the status text itself reads "exit code: 1" and is placed
  // after "ffmpeg exited".
  EXPECT_EQ(failed.error(), "ffmpeg exited exit code: 1: bad filter");
  // The helper text files are gone again.
  EXPECT_FALSE(std::filesystem::exists(dir / "c.title.txt"));
  EXPECT_FALSE(std::filesystem::exists(dir / "c.link.txt"));

  // Writes 1000 letters without a newline, so the first line is the whole output and the
  // 300-character cut applies.
  r.ffmpeg = script(dir, "long", "head -c 1000 /dev/zero | tr '\\0' 'e' >&2; exit 3");
  failed = make_clip_video(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "ffmpeg exited exit code: 3: " + std::string(300, 'e'));

  r.ffmpeg = dir / "missing-ffmpeg";
  failed = make_clip_video(r);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "ffmpeg failed to start: " + r.ffmpeg.string() + ": No such file or directory");

  ChildOutcome negative;
  // Read as an unsigned 32-bit number this is 3221225477, or 0xc0000005, the form in which Windows
  // statuses are usually written.
  negative.exit_code = -1073741819;
  EXPECT_EQ(exit_status_text(negative), "exit code: 0xc0000005");
}

TEST(ClipVideo, RunsInTheClipsFolderWithItsTextFiles) {
  TempDir dir;
  ClipVideoRequest r;
  r.files = files_in(dir.path());
  r.title = "O'Neil: 100% \\ clutch";
  // The tab must come out as a space in the request line.
  r.requester = "Vi\tewer";
  r.caption_link = "example.test/%d";
  // The stand-in ffmpeg copies what it was given into the output it was named.
  r.ffmpeg = script(dir, "ffmpeg-ok",
                    "for a; do last=$a; done\n"
                    "cat c.title.txt c.request.txt c.watermark.txt c.link.txt > \"$last\"");
  // The script reads and writes bare names, so it succeeds only when its working folder is the
  // clips folder and the MP4 is the last argument.
  ASSERT_TRUE(make_clip_video(r));
  // The four texts run together because their files are written without a trailing newline.
  EXPECT_EQ(
      testing::read_file(dir / "c.mp4"),
      "O'Neil: 100% \\ clutchRequested by Vi ewerAI narrator \u00b7 Kestrelonexample.test/%d");
  r.requester.reset();
  // An absent requester must still leave an empty file: cat would fail on a missing one, and its
  // status is the script's exit status.
  ASSERT_TRUE(make_clip_video(r));
  EXPECT_EQ(testing::read_file(dir / "c.mp4"),
            "O'Neil: 100% \\ clutchAI narrator \u00b7 Kestrelonexample.test/%d");
}

TEST(ClipVideo, AHungFfmpegIsKilledAtTheLimitAndItsPartialFileRemoved) {
  TempDir dir;
  ClipVideoRequest r;
  r.files = files_in(dir.path());
  // Leaves a partial output at once, then after two seconds writes again and creates a second
  // file, which gives away a process that outlived the kill.
  r.ffmpeg = script(dir, "hangs",
                    "for a; do last=$a; done\n"
                    "echo partial > \"$last\"; sleep 2; echo late > \"$last\"; echo late > late");
  r.limit = 300ms;
  // Killed at the limit, well before the script would end by itself, with room for a
  // loaded machine's slow start of the shell.
  const auto t0 = std::chrono::steady_clock::now();
  auto out = make_clip_video(r);
  // The bound lies between the 300 ms limit and the two seconds the script would take by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "ffmpeg timed out");
  EXPECT_FALSE(std::filesystem::exists(dir / "c.mp4"));
  // Waits past the moment when a surviving script would have written its late files; checking only
  // right after the return could miss it.
  std::this_thread::sleep_until(t0 + 2500ms);
  EXPECT_FALSE(std::filesystem::exists(dir / "c.mp4"));
  EXPECT_FALSE(std::filesystem::exists(dir / "late"));
}

TEST(ClipVideo, ProbeFindsAWorkingProgramWithinItsLimit) {
  TempDir dir;
  // This script exits 0 only when its first argument is -version and 9 otherwise, so a result
  // proves that the probe passed that argument.
  EXPECT_EQ(resolve_ffmpeg(script(dir, "good", "[ \"$1\" = -version ] && exit 0; exit 9").string()),
            dir / "good");
  // The path comes back without the blanks around it, ready to be run.
  EXPECT_EQ(resolve_ffmpeg("  " + script(dir, "good2", "exit 0").string() + " \t"), dir / "good2");
  // A path pasted with a no-break space (or another Unicode space) around it.
  EXPECT_EQ(resolve_ffmpeg("\u00a0" + (dir / "good2").string() + "\u00a0\u2009"), dir / "good2");
  EXPECT_FALSE(resolve_ffmpeg(script(dir, "bad", "exit 1").string()));
  EXPECT_FALSE(resolve_ffmpeg((dir / "absent").string()));
  const auto t0 = std::chrono::steady_clock::now();
  // The script sleeps five seconds, so returning within two shows that the 200 ms limit ended the
  // probe.
  EXPECT_FALSE(resolve_ffmpeg(script(dir, "stuck", "sleep 5").string(), 200ms));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
  // Blank: "ffmpeg" on the search path (Debian's, in this test environment).
  EXPECT_EQ(resolve_ffmpeg("   "), std::filesystem::path("ffmpeg"));
  EXPECT_EQ(resolve_ffmpeg(""), std::filesystem::path("ffmpeg"));
  EXPECT_EQ(resolve_ffmpeg("\u00a0"), std::filesystem::path("ffmpeg"));
}

}  // namespace
}  // namespace kestrelon
