// Delivery tags: a word in square brackets ("[whispers]") that asks the voice to change
// how the following text is spoken.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

enum class Emotion : std::uint8_t { neutral = 0, calm = 1, angry = 2, content = 3, sad = 4 };

// The name sent to the speech service: "neutral", "calm", "angry", "content", "sad".
std::string_view emotion_name(Emotion e);

struct Delivery {
  float speed = 1.0f;
  float volume = 1.0f;
  Emotion emotion = Emotion::neutral;
  bool operator==(const Delivery&) const = default;
};

// The text without its bracketed parts (nested brackets count; an unclosed "[" removes
// the rest), runs of spaces collapsed, trimmed.
std::string strip_tags(std::string_view text);

// The delivery of the first known tag (case-insensitive for A-Z), or nothing.
std::optional<Delivery> delivery_from_tags(std::string_view text);

// As delivery_from_tags, but also knows "neutral".
std::optional<Emotion> emotion_from_tags(std::string_view text);

}  // namespace kestrelon
