/*
 * Turns the voice lists of two services into VoiceEntry values, with a different strictness for
 * each. The ElevenLabs reader looks members up by hand and skips what it can't use, so its worst
 * answer is an empty list. The Cartesia reader goes through the json::Record tables and refuses
 * the whole reply with an error text; cartesia_voice_entry then converts each voice it accepted.
 */
#include "providers/voices.hpp"

#include <array>

namespace kestrelon {

namespace {

struct Paged {
  std::vector<V> data;
};

}  // namespace

// The specialisation has to stand outside the unnamed namespace, which is therefore closed before
// it and opened again after.
template <>
struct json::Record<Paged> {
  static constexpr std::string_view name = "Paged";
  static constexpr auto fields = std::tuple{json::required("data", &Paged::data)};
};

namespace {

// Null covers both an absent member and one that isn't a string. The pointer borrows from object
// and must not outlive it.
const std::string* text_member(const json::Value& object, std::string_view key) {
  const json::Value* v = object.find(key);
  return v && v->is_string() ? &v->as_string() : nullptr;
}

}  // namespace

std::vector<std::string> elevenlabs_voice_labels(const json::Object& labels) {
  static constexpr std::array<std::string_view, 6> kKeys{"gender",   "age",         "accent",
                                                         "use_case", "descriptive", "description"};
  std::vector<std::string> out;
  // The labels come out in the order of kKeys, whatever their order in the reply; empty and
  // non-string ones are skipped.
  for (auto key : kKeys) {
    const json::Value* v = labels.find(key);
    if (!v || !v->is_string() || v->as_string().empty()) continue;
    std::string text = v->as_string();
    for (char& c : text) {
      // A label "social_media" is shown as "social media".
      if (c == '_') c = ' ';
    }
    out.push_back(std::move(text));
  }
  return out;
}

std::optional<VoiceEntry> parse_elevenlabs_voice(const json::Value& element) {
  if (!element.is_object() || element.as_object().empty()) return std::nullopt;
  const std::string* id = text_member(element, "voice_id");
  // The id is the one member an entry can't do without; a missing name falls back to it.
  if (!id) return std::nullopt;
  VoiceEntry entry;
  entry.id = *id;
  const std::string* name = text_member(element, "name");
  entry.name = name ? *name : *id;
  const std::string* category = text_member(element, "category");
  entry.category = category ? *category : "";
  const std::string* description = text_member(element, "description");
  if (description && !description->empty()) {
    entry.description = *description;
  } else if (const json::Value* labels = element.find("labels"); labels && labels->is_object()) {
    for (const auto& label : elevenlabs_voice_labels(labels->as_object())) {
      if (!entry.description.empty()) entry.description += " \u00b7 ";
      entry.description += label;
    }
  }
  entry.provider = "elevenlabs";
  if (const std::string* preview = text_member(element, "preview_url")) {
    entry.preview_url = *preview;
  }
  return entry;
}

std::vector<VoiceEntry> read_elevenlabs_voices(std::string_view reply) {
  std::vector<VoiceEntry> out;
  auto value = json::parse(reply);
  if (!value) return out;
  const json::Value* voices = value->find("voices");
  if (!voices || !voices->is_array()) return out;
  for (const auto& element : voices->as_array()) {
    // An unusable element is dropped alone and the voices around it are kept.
    if (auto entry = parse_elevenlabs_voice(element)) out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<std::vector<V>, std::string> read_cartesia_voice(std::string_view reply) {
  auto value = json::parse(reply);
  if (!value) return std::unexpected(value.error().text());
  // Read from the text rather than the parsed value, so that a key given twice inside a
  // voice is still refused.
  if (value->find("data")) {
    if (auto paged = json::from_text<Paged>(reply)) return std::move(paged->data);
  }
  // Reached for a reply that is a bare array, and also when "data" exists but didn't read as
  // voices; an object then fails here too and ends in the error below.
  if (auto bare = json::from_text<std::vector<V>>(reply)) return std::move(*bare);
  return std::unexpected(std::string("data did not match any variant of untagged enum Resp"));
}

VoiceEntry cartesia_voice_entry(const V& voice) {
  VoiceEntry entry;
  entry.id = voice.id;
  entry.name = voice.name;
  entry.provider = "cartesia";
  // Absent flags count as not owned and as public, so a voice with neither is "library"; "shared"
  // needs is_public to be given as false.
  if (voice.is_owner.value_or(false)) {
    entry.category = "custom";
  } else if (voice.is_public.value_or(true)) {
    entry.category = "library";
  } else {
    entry.category = "shared";
  }
  entry.description = voice.description.value_or("");
  return entry;
}

}  // namespace kestrelon
