/*
 * Writes status records as JSON in two ways: whole documents returned as strings, and single
 * members appended to a writer the caller supplies. The member functions add no enclosing braces,
 * so the caller must have an object open and close it afterwards. The layout of a value is left to
 * its type's codec.
 */
#include "core/status.hpp"

namespace kestrelon {

namespace {

template <class T>
void member(json::Writer& w, std::string_view key, const T& value) {
  w.key(key);
  json::Codec<T>::write(w, value);
}

template <class T>
void list_member(json::Writer& w, std::string_view key, std::span<const T> items) {
  // An empty span still writes its key, followed by [].
  w.key(key);
  w.begin_array();
  for (const auto& item : items)
    json::Codec<T>::write(w, item);
  w.end_array();
}

}  // namespace

void serialize_audio_status_ui(json::Writer& w, const std::optional<AudioStatus>& audio) {
  // The optional goes to the codec whole, so the key is written even when there is no status.
  member(w, "audio", audio);
}
void serialize_obs_status_ui(json::Writer& w, const std::optional<ObsStatus>& obs) {
  member(w, "obs", obs);
}
void serialize_viewer_status_ui(json::Writer& w, const std::optional<ViewerStatus>& viewer) {
  member(w, "viewer", viewer);
}
void serialize_mic_status_ui(json::Writer& w, const std::optional<MicStatus>& mic) {
  member(w, "mic", mic);
}
void serialize_clips_status_ui(json::Writer& w, const ClipsStatus& clips) {
  member(w, "clips", clips);
}

std::string serialize_session_status(const SessionStatus& status) {
  return json::to_text(status);
}

std::string serialize_hotkey_status(const HotkeyStatus& status) {
  return json::to_text(status);
}

void serialize_device_entry(json::Writer& w, std::string_view key,
                            std::span<const AudioDeviceInfo> devices) {
  list_member(w, key, devices);
}

void serialize_voice_entry(json::Writer& w, std::string_view key,
                           std::span<const VoiceEntry> voices) {
  list_member(w, key, voices);
}

}  // namespace kestrelon
