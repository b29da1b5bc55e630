// The settings file as a fresh install writes it, pretty-printed: the expected output of
// the settings writer and a realistic document for the JSON benchmark.
#pragma once

#include <string_view>

namespace kestrelon::testing {

inline constexpr std::string_view kDefaultSettingsFile = R"({
  "persona_id": "naturalist",
  "preset_id": "extraction-shooter",
  "vibe": "match-energy",
  "situations": [],
  "family_safe": false,
  "chattiness": 1.0,
  "volume": 80,
  "output_device": "",
  "input_device": "",
  "mic_enabled": false,
  "stt": {
    "kind": "auto"
  },
  "mic_ignore_while_speaking": true,
  "writer": {
    "kind": "anthropic_byok",
    "model": "claude-haiku-4-5"
  },
  "speaker": {
    "kind": "cartesia_byok",
    "model": "sonic-3.6"
  },
  "speaker_auto": true,
  "voice_overrides": {},
  "disclosure_badge": true,
  "stingers_auto": true,
  "stinger_count": 3,
  "obs": {
    "enabled": false,
    "host": "127.0.0.1",
    "port": 4455,
    "inputs": [],
    "duck_db": 12.0,
    "hold_ms": 600
  },
  "adapters": [],
  "viewer_triggers": false,
  "viewer_channel": "",
  "clip_bed_device": "",
  "clip_auto_paid": true,
  "clip_seconds": 15,
  "clip_ffmpeg": ""
})";

}  // namespace kestrelon::testing
