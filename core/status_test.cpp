/*
 * Pins the exact JSON text of the status writers: key order, compact layout, and null for absent
 * optionals. Whole-object writers are checked by the string they return, while part writers append
 * to one json::Writer between begin_object and end_object, whose text is compared at the end.
 * Reordering or renaming a field of a record spelled out here therefore breaks a test.
 */
#include "core/status.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kestrelon {
namespace {

TEST(Status, SessionStatusBeforeAnythingHappened) {
  // Only the two ids are set. The optional parts collapse to null, but clips is a plain member, so
  // its object appears with null entries and an empty list.
  SessionStatus s;
  s.persona_id = "naturalist";
  s.preset_id = "extraction-shooter";
  EXPECT_EQ(
      serialize_session_status(s),
      R"({"ready":false,"speaking":false,"pending":0,"muted":false,)"
      R"("persona_id":"naturalist","preset_id":"extraction-shooter","writer":null,)"
      R"("speaker":null,"audio":null,"lines_spoken":0,"last_ttfa_ms":null,)"
      R"("transcriber":null,"mic":null,"obs":null,"viewer":null,)"
      R"("clips":{"dir":null,"ffmpeg":null,"bed_device":null,"bed_error":null,"available":[]}})");
}

TEST(Status, PartsWrittenUnderTheirKeys) {
  json::Writer w;
  w.begin_object();
  // Positional initializers follow the declaration order of the struct. 960 frames at 48000 per
  // second make 20 ms, given by hand as a separate field.
  serialize_audio_status_ui(w, AudioStatus{"Speakers", 48000, 2, 960, 20, 3, true});
  serialize_obs_status_ui(w, ObsStatus{true, "30.1.2", false, std::nullopt});
  serialize_viewer_status_ui(w, std::nullopt);
  // JSON has no number for infinity or NaN, so both levels must come out as null.
  MicStatus mic{"Mic", true, -std::numeric_limits<float>::infinity(), false, 4, "gone"};
  serialize_mic_status_ui(w, mic);
  mic.level_db = std::nanf("");
  // Repeats the "mic" key on purpose: the expected text holds three of them, one per level.
  serialize_mic_status_ui(w, mic);
  mic.level_db = -42.5f;
  serialize_mic_status_ui(w, mic);
  serialize_clips_status_ui(w, ClipsStatus{"/c", std::nullopt, "Bed", std::nullopt, {"a", "b"}});
  w.end_object();
  EXPECT_EQ(
      w.str(),
      R"({"audio":{"device":"Speakers","sample_rate":48000,"channels":2,"queued_frames":960,)"
      R"("queued_ms":20,"underruns":3,"is_playing":true},)"
      R"("obs":{"connected":true,"obs_version":"30.1.2","ducked":false,"error":null},)"
      R"("viewer":null,)"
      R"("mic":{"device":"Mic","listening":true,"level_db":null,"speaking":false,"heard":4,"error":"gone"},)"
      R"("mic":{"device":"Mic","listening":true,"level_db":null,"speaking":false,"heard":4,"error":"gone"},)"
      R"("mic":{"device":"Mic","listening":true,"level_db":-42.5,"speaking":false,"heard":4,"error":"gone"},)"
      R"("clips":{"dir":"/c","ffmpeg":null,"bed_device":"Bed","bed_error":null,"available":["a","b"]}})");
}

TEST(Status, HotkeysDevicesAndVoices) {
  EXPECT_EQ(serialize_hotkey_status(HotkeyStatus{}),
            R"({"running":false,"count":0,"unsupported":null,"last_error":null})");
  json::Writer w;
  w.begin_object();
  const AudioDeviceInfo out[] = {{"Speakers", true, 2, 48000}};
  serialize_device_entry(w, "output", out);
  // An empty list still writes its key, with [] and not null.
  serialize_device_entry(w, "input", {});
  const VoiceEntry voices[] = {{"v1", "Ash", "cartesia", "stock", "warm", std::nullopt}};
  serialize_voice_entry(w, "cartesia", voices);
  w.end_object();
  EXPECT_EQ(w.str(),
            R"({"output":[{"name":"Speakers","is_default":true,"channels":2,"sample_rate":48000}],)"
            R"("input":[],"cartesia":[{"id":"v1","name":"Ash","provider":"cartesia",)"
            R"("category":"stock","description":"warm","preview_url":null}]})");
}

}  // namespace
}  // namespace kestrelon
