/*
 * Makes a clip's MP4 by running ffmpeg as a child process over files in one folder.
 * make_clip_video writes the one-line texts to files, builds an argument list whose filter graph
 * names those files, runs the child inside the folder and turns its outcome into success or a
 * single error text. The WAV and the wrapped caption must already be there, since only the other
 * four texts are written here. The text files go as soon as the child has ended, whatever the
 * outcome. No state is kept between calls.
 */
#include "session/clips/clip_video.hpp"

#include <system_error>

#include <fmt/format.h>

#include "core/child_process.hpp"
#include "core/durable_file.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

// Ends in a colon so that the next drawtext option can follow directly; without a font it is empty
// and drawtext picks its own. C:\Fonts\it's.ttf becomes fontfile='C:/Fonts/its.ttf': here.
std::string font_piece(const std::optional<std::filesystem::path>& font_file) {
  if (!font_file) return {};
  std::string path;
  for (char c : font_file->string()) {
    // An apostrophe would end the quoted value early, as filter-graph quotes allow no escape
    // inside them.
    if (c == '\'') continue;
    path += c == '\\' ? '/' : c;
  }
  return fmt::format("fontfile='{}':", path);
}

std::expected<void, std::string> write_text(const std::filesystem::path& path,
                                            std::string_view text) {
  return write_file_durable(path, text);
}

// The first line of the error output: split at "\n", a trailing "\r" removed, invalid
// UTF-8 repaired, at most 300 characters.
std::string first_error_line(std::string_view err) {
  // Without a newline find gives npos, and substr then takes the whole text.
  std::string_view line = err.substr(0, err.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Repaired before the cut, so the 300 characters are counted over valid UTF-8.
  const std::string text = json::repair_utf8(line);
  return std::string(utf8::first_chars(text, 300));
}

}  // namespace

std::optional<std::filesystem::path> resolve_ffmpeg(std::string_view setting,
                                                    std::chrono::milliseconds limit) {
  const std::string_view trimmed = utf8::trim(setting);
  const std::string candidate = trimmed.empty() ? "ffmpeg" : std::string(trimmed);
  ChildProgram probe;
  probe.program = candidate;
  probe.args = {"-version"};
  probe.capture_output = false;
  probe.limit = limit;
  auto outcome = run_child(probe);
  // A program that cannot start, a failing exit and a run cut off by the limit all give the same
  // empty result.
  if (!outcome || !outcome->success()) return std::nullopt;
  // The text goes back unresolved: a bare "ffmpeg" stays bare and is looked up again at each run.
  return std::filesystem::path(candidate);
}

std::string drawtext_line(std::string_view text) {
  std::string repaired = json::repair_utf8(text);
  std::string out;
  out.reserve(repaired.size());
  // Works on bytes, which is sound only after the repair: 0xC2 is then a lead byte with its
  // continuation behind it. U+0085 is C2 85 and gives one space for two bytes, while é is C3 A9
  // and is copied unchanged.
  for (std::size_t i = 0; i < repaired.size(); ++i) {
    const auto c = static_cast<unsigned char>(repaired[i]);
    if (c < 0x20 || c == 0x7F) {
      out += ' ';
    } else if (c == 0xC2 && i + 1 < repaired.size() &&
               static_cast<unsigned char>(repaired[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(repaired[i + 1]) <= 0x9F) {
      out += ' ';  // U+0080 to U+009F
      ++i;
    } else {
      out += repaired[i];
    }
  }
  return out;
}

std::string clip_video_filter(const std::optional<std::filesystem::path>& font_file,
                              const ClipVideoFiles& f) {
  const std::string F = font_piece(font_file) + "expansion=none:textfile=";
  // On the 1920-pixel frame the panel covers y 1360 to 1920. The title sits above it at 1290, the
  // caption starts at 1420, the request line is at 1720 and the link at 1810.
  return fmt::format(
      "[0:v]drawbox=x=0:y=ih-560:w=iw:h=560:color=0x0f1216@0.75:t=fill,"
      "drawtext={0}'{1}':fontsize=58:fontcolor=white:line_spacing=12:x=(w-text_w)/2:y=h-500,"
      "drawtext={0}'{2}':fontsize=40:fontcolor=0xf0be66:x=(w-text_w)/2:y=h-560-70,"
      "drawtext={0}'{3}':fontsize=32:fontcolor=0xb8bcc4:x=(w-text_w)/2:y=h-200,"
      "drawtext={0}'{4}':fontsize=26:fontcolor=0x8a8f98:x=40:y=40,"
      "drawtext={0}'{5}':fontsize=34:fontcolor=0xf0be66:x=(w-text_w)/2:y=h-110[v]",
      F, f.caption, f.title, f.requested_by, f.watermark, f.link);
}

std::vector<std::string> clip_video_args(const std::optional<std::filesystem::path>& font_file,
                                         const ClipVideoFiles& files) {
  // Input order matters: the colour source is input 0, read as [0:v] in the graph, and the WAV is
  // input 1, mapped as 1:a. The colour source never ends by itself, so -shortest is what lets the
  // audio end the video.
  return {"-y",
          "-hide_banner",
          "-loglevel",
          "error",
          "-f",
          "lavfi",
          "-i",
          "color=c=0x0f1216:s=1080x1920:r=30",
          "-i",
          files.wav,
          "-filter_complex",
          clip_video_filter(font_file, files),
          "-map",
          "[v]",
          "-map",
          "1:a",
          "-shortest",
          "-c:v",
          "libx264",
          "-preset",
          "veryfast",
          "-crf",
          "20",
          "-pix_fmt",
          "yuv420p",
          "-c:a",
          "aac",
          "-b:a",
          "160k",
          "-movflags",
          "+faststart",
          files.mp4};
}

std::expected<void, std::string> make_clip_video(const ClipVideoRequest& r) {
  const ClipVideoFiles& f = r.files;
  const std::filesystem::path dir = f.folder;
  // Without a requester the text is empty but its file is still written, because the graph names
  // it and drawtext fails on a missing file.
  const std::string requested = r.requester ? "Requested by " + *r.requester : std::string();
  const std::pair<const std::string&, std::string> texts[] = {
      {f.title, drawtext_line(r.title)},
      {f.requested_by, drawtext_line(requested)},
      {f.watermark, std::string(kClipWatermark)},
      {f.link, drawtext_line(r.caption_link)}};

  // Removing a file that was never written is no error here, so this also serves when the loop
  // below stops halfway.
  const auto cleanup = [&] {
    std::error_code ignored;
    for (const auto& t : texts)
      std::filesystem::remove(dir / t.first, ignored);
  };
  for (const auto& t : texts) {
    if (auto written = write_text(dir / t.first, t.second); !written) {
      cleanup();
      return std::unexpected(fmt::format("ffmpeg failed to start: {}", written.error()));
    }
  }

  ChildProgram program;
  // ffmpeg runs in the clips folder: a relative program path must not move with it.
  std::error_code ec;
  // A bare name is left alone so that the search path still applies; something like tools/ffmpeg
  // is fixed against this process's current folder before the child starts in another one.
  program.program = r.ffmpeg.has_parent_path() ? std::filesystem::absolute(r.ffmpeg, ec).string()
                                               : r.ffmpeg.string();
  program.args = clip_video_args(r.font_file, f);
  program.working_dir = dir;
  program.limit = r.limit;
  program.stop = r.stop;
  auto outcome = run_child(program);
  cleanup();

  const auto drop_partial = [&] {
    std::error_code ignored;
    std::filesystem::remove(dir / f.mp4, ignored);
  };
  if (!outcome) {
    drop_partial();
    return std::unexpected(fmt::format("ffmpeg failed to start: {}", outcome.error()));
  }
  // The limit and the stop request are checked before the exit status, so a killed run is reported
  // by its cause.
  if (outcome->timed_out) {
    drop_partial();
    return std::unexpected(std::string("ffmpeg timed out"));
  }
  if (outcome->stopped) {
    drop_partial();
    return std::unexpected(std::string("ffmpeg stopped: the program is ending"));
  }
  if (!outcome->success()) {
    drop_partial();
    return std::unexpected(fmt::format("ffmpeg exited {}: {}", exit_status_text(*outcome),
                                       first_error_line(outcome->err)));
  }
  return {};
}

}  // namespace kestrelon
