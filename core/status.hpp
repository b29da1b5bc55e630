// Snapshots of what the system is doing: the session status with its parts, the hotkey
// daemon's status, and the entries of the device and voice lists. They are only ever
// written (command replies, page events, the local API), compact, every key always, an
// absent optional value as null.
//
// Plain value types; the writers are pure.
//
// Thread safety: plain value types and pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

struct AudioStatus {
  std::string device;
  std::uint32_t sample_rate = 0;
  std::uint16_t channels = 0;
  // Frames waiting in the output ring, and the same in milliseconds.
  std::uint64_t queued_frames = 0;
  std::uint32_t queued_ms = 0;
  std::uint64_t underruns = 0;
  bool is_playing = false;
  bool operator==(const AudioStatus&) const = default;
};

struct ObsStatus {
  bool connected = false;
  std::optional<std::string> obs_version;
  // The chosen inputs are turned down now.
  bool ducked = false;
  std::optional<std::string> error;
  bool operator==(const ObsStatus&) const = default;
};

struct ViewerStatus {
  std::string channel;
  bool connected = false;
  bool reconnecting = false;
  // Viewer lines are paused.
  bool muted = false;
  std::uint64_t inflight = 0;
  std::uint64_t served = 0;
  std::uint64_t failed = 0;
  std::optional<std::string> last_error;
  bool operator==(const ViewerStatus&) const = default;
};

struct MicStatus {
  std::string device;
  bool listening = false;
  // Input level in dB relative to full scale; written as null when not finite.
  float level_db = 0;
  bool speaking = false;
  std::uint64_t heard = 0;
  std::optional<std::string> error;
  bool operator==(const MicStatus&) const = default;
};

struct ClipsStatus {
  std::optional<std::string> dir;
  std::optional<std::string> ffmpeg;
  std::optional<std::string> bed_device;
  std::optional<std::string> bed_error;
  // Ids of the `spoke` entries whose lines can still be saved as clips.
  std::vector<std::string> available;
  bool operator==(const ClipsStatus&) const = default;
};

struct SessionStatus {
  // A writer, a speaker and an audio output are all present.
  bool ready = false;
  bool speaking = false;
  std::uint64_t pending = 0;
  bool muted = false;
  std::string persona_id;
  std::string preset_id;
  std::optional<std::string> writer;
  std::optional<std::string> speaker;
  std::optional<AudioStatus> audio;
  std::uint64_t lines_spoken = 0;
  std::optional<std::uint32_t> last_ttfa_ms;
  std::optional<std::string> transcriber;
  std::optional<MicStatus> mic;
  std::optional<ObsStatus> obs;
  std::optional<ViewerStatus> viewer;
  ClipsStatus clips;
  bool operator==(const SessionStatus&) const = default;
};

struct HotkeyStatus {
  bool running = false;
  // Bindings given in the daemon's last ready report.
  std::uint64_t count = 0;
  std::optional<std::string> unsupported;
  std::optional<std::string> last_error;
  bool operator==(const HotkeyStatus&) const = default;
};

struct AudioDeviceInfo {
  std::string name;
  // The system's default device of its direction.
  bool is_default = false;
  std::uint16_t channels = 0;
  std::uint32_t sample_rate = 0;
  bool operator==(const AudioDeviceInfo&) const = default;
};

struct VoiceEntry {
  std::string id;
  std::string name;
  // "elevenlabs" or "cartesia".
  std::string provider;
  std::string category;
  std::string description;
  std::optional<std::string> preview_url;
  bool operator==(const VoiceEntry&) const = default;
};

template <>
struct json::Record<AudioStatus> {
  static constexpr std::string_view name = "AudioStatus";
  static constexpr auto fields =
      std::tuple{json::required("device", &AudioStatus::device),
                 json::required("sample_rate", &AudioStatus::sample_rate),
                 json::required("channels", &AudioStatus::channels),
                 json::required("queued_frames", &AudioStatus::queued_frames),
                 json::required("queued_ms", &AudioStatus::queued_ms),
                 json::required("underruns", &AudioStatus::underruns),
                 json::required("is_playing", &AudioStatus::is_playing)};
};

template <>
struct json::Record<ObsStatus> {
  static constexpr std::string_view name = "ObsStatus";
  static constexpr auto fields = std::tuple{json::required("connected", &ObsStatus::connected),
                                            json::optional("obs_version", &ObsStatus::obs_version),
                                            json::required("ducked", &ObsStatus::ducked),
                                            json::optional("error", &ObsStatus::error)};
};

template <>
struct json::Record<ViewerStatus> {
  static constexpr std::string_view name = "ViewerStatus";
  static constexpr auto fields =
      std::tuple{json::required("channel", &ViewerStatus::channel),
                 json::required("connected", &ViewerStatus::connected),
                 json::required("reconnecting", &ViewerStatus::reconnecting),
                 json::required("muted", &ViewerStatus::muted),
                 json::required("inflight", &ViewerStatus::inflight),
                 json::required("served", &ViewerStatus::served),
                 json::required("failed", &ViewerStatus::failed),
                 json::optional("last_error", &ViewerStatus::last_error)};
};

template <>
struct json::Record<MicStatus> {
  static constexpr std::string_view name = "MicStatus";
  static constexpr auto fields = std::tuple{json::required("device", &MicStatus::device),
                                            json::required("listening", &MicStatus::listening),
                                            json::required("level_db", &MicStatus::level_db),
                                            json::required("speaking", &MicStatus::speaking),
                                            json::required("heard", &MicStatus::heard),
                                            json::optional("error", &MicStatus::error)};
};

template <>
struct json::Record<ClipsStatus> {
  static constexpr std::string_view name = "ClipsStatus";
  static constexpr auto fields = std::tuple{json::optional("dir", &ClipsStatus::dir),
                                            json::optional("ffmpeg", &ClipsStatus::ffmpeg),
                                            json::optional("bed_device", &ClipsStatus::bed_device),
                                            json::optional("bed_error", &ClipsStatus::bed_error),
                                            json::required("available", &ClipsStatus::available)};
};

template <>
struct json::Record<SessionStatus> {
  static constexpr std::string_view name = "SessionStatus";
  static constexpr auto fields =
      std::tuple{json::required("ready", &SessionStatus::ready),
                 json::required("speaking", &SessionStatus::speaking),
                 json::required("pending", &SessionStatus::pending),
                 json::required("muted", &SessionStatus::muted),
                 json::required("persona_id", &SessionStatus::persona_id),
                 json::required("preset_id", &SessionStatus::preset_id),
                 json::optional("writer", &SessionStatus::writer),
                 json::optional("speaker", &SessionStatus::speaker),
                 json::optional("audio", &SessionStatus::audio),
                 json::required("lines_spoken", &SessionStatus::lines_spoken),
                 json::optional("last_ttfa_ms", &SessionStatus::last_ttfa_ms),
                 json::optional("transcriber", &SessionStatus::transcriber),
                 json::optional("mic", &SessionStatus::mic),
                 json::optional("obs", &SessionStatus::obs),
                 json::optional("viewer", &SessionStatus::viewer),
                 json::required("clips", &SessionStatus::clips)};
};

template <>
struct json::Record<HotkeyStatus> {
  static constexpr std::string_view name = "HotkeyStatus";
  static constexpr auto fields =
      std::tuple{json::required("running", &HotkeyStatus::running),
                 json::required("count", &HotkeyStatus::count),
                 json::optional("unsupported", &HotkeyStatus::unsupported),
                 json::optional("last_error", &HotkeyStatus::last_error)};
};

template <>
struct json::Record<AudioDeviceInfo> {
  static constexpr std::string_view name = "AudioDeviceInfo";
  static constexpr auto fields =
      std::tuple{json::required("name", &AudioDeviceInfo::name),
                 json::required("is_default", &AudioDeviceInfo::is_default),
                 json::required("channels", &AudioDeviceInfo::channels),
                 json::required("sample_rate", &AudioDeviceInfo::sample_rate)};
};

template <>
struct json::Record<VoiceEntry> {
  static constexpr std::string_view name = "VoiceEntry";
  static constexpr auto fields =
      std::tuple{json::required("id", &VoiceEntry::id),
                 json::required("name", &VoiceEntry::name),
                 json::required("provider", &VoiceEntry::provider),
                 json::required("category", &VoiceEntry::category),
                 json::required("description", &VoiceEntry::description),
                 json::optional("preview_url", &VoiceEntry::preview_url)};
};

// The parts of the status reply, each written as its key and its value (null when the
// session holds none) into a reply being built.
void serialize_audio_status_ui(json::Writer& w, const std::optional<AudioStatus>& audio);
void serialize_obs_status_ui(json::Writer& w, const std::optional<ObsStatus>& obs);
void serialize_viewer_status_ui(json::Writer& w, const std::optional<ViewerStatus>& viewer);
void serialize_mic_status_ui(json::Writer& w, const std::optional<MicStatus>& mic);
void serialize_clips_status_ui(json::Writer& w, const ClipsStatus& clips);

// The whole session status as one compact object.
std::string serialize_session_status(const SessionStatus& status);
// The hotkey_status reply and the payload of the `hotkeys` event.
std::string serialize_hotkey_status(const HotkeyStatus& status);

// A key and its list ("output", "input"; "elevenlabs", "cartesia") into a reply being built.
void serialize_device_entry(json::Writer& w, std::string_view key,
                            std::span<const AudioDeviceInfo> devices);
void serialize_voice_entry(json::Writer& w, std::string_view key,
                           std::span<const VoiceEntry> voices);

}  // namespace kestrelon
