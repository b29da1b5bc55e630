// Clip export and the clip bed, as operations of the session: the clip configuration
// slot, keeping the rolling bed capture in line with the settings, and turning one
// stored clip candidate into files in the clips folder (a 48 kHz WAV with the bed ducked
// under the line, the wrapped caption as text, and with ffmpeg an MP4 card video, after
// which only the video remains).
//
// Locks: the clip_config read lock and the clips mutex are held only to copy; the bed
// mutex only to look at or swap the running bed, never while a device opens or closes.
// apply_clip_bed runs on the main loop only. Exports run as tasks; the file work and
// ffmpeg run on the session's blocking pool. Every export writes under names of its own
// and renames at the end, so exports of the same line at the same time cannot mix files.
//
// Thread safety: the operations may be called from any thread, apply_clip_bed from the
// main loop only.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "audio/bed_capture.hpp"
#include "session/clip_bed.hpp"
#include "session/session.hpp"

namespace kestrelon {

struct ClipExport {
  std::filesystem::path path;  // the MP4 when a video was made, else the WAV
  bool video = false;
  double seconds = 0;  // mixed samples / 48000
};

// The session's running bed: the capture and the device text it was asked for, which
// is what a later settings change is compared with.
class RunningBed final : public ClipBed {
 public:
  RunningBed(std::string request, BedCapture capture)
      : request_(std::move(request)), capture_(std::move(capture)) {}
  std::string device_name() const override { return capture_.device(); }
  std::vector<float> snapshot() const override { return bed_snapshot(capture_); }
  std::optional<std::string> failure() const override { return capture_.failure(); }
  const std::string& request() const { return request_; }
  std::uint32_t seconds() const { return capture_.seconds(); }

 private:
  std::string request_;
  BedCapture capture_;
};

// Opens a bed on a device by name for a number of seconds; the device layer's
// open_bed_capture unless a test puts a fake device here.
using BedOpener =
    std::function<AudioResult<BedCapture>(std::string_view device, std::uint32_t seconds)>;

// Replaces the clip configuration and publishes "Clips: off" or "Clips: {} ({})".
void set_clip_config(Session& session, std::optional<ClipConfig> config);

// Opens, keeps or closes the bed to match `clip_bed_device` and `clip_seconds`. A bed
// whose stream failed is closed, its loss told once ("Clip bed lost: {}"), and opened
// again at once, then with the output's back-off while the device stays away or fails
// again soon after it opens, until it has stayed up for a few seconds ("Clip bed back:
// {}").
void apply_clip_bed(Session& session, const BedOpener& open = {});

// Exports the candidate with that `spoke` entry id, else the newest.
boost::asio::awaitable<SessionResult<ClipExport>> export_clip_files(
    std::shared_ptr<Session> session, std::optional<std::string> activity_id);

// Runs export_clip_files as one of the session's tasks (session_stop ends it); a failure
// becomes "Clip export: {}".
void clip_export_task(const std::shared_ptr<Session>& session, std::string activity_id);

// The blocking body of an export (folder, mixing, files, ffmpeg) for one copied
// candidate; exposed for the benchmark. A stop request ends ffmpeg at once; the WAV and
// the text are then kept, as after any failure of the video.
SessionResult<ClipExport> write_clip_files(const ClipConfig& config, const ClipCandidate& candidate,
                                           std::stop_token stop = {});

// Sets apply_clip_bed and clip_export_task on the real devices.
void install_clip_hooks(SessionHooks& hooks);

}  // namespace kestrelon
