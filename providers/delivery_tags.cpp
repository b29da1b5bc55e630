/*
 * Turns bracketed tags into speaking settings and removes them from text. Both lookups go through
 * first_tag, which offers each bracketed word in turn to a matcher until one is known; the
 * matchers share the table kTags. Stripping is separate and counts nested brackets, whereas the
 * lookup ends a tag at the first "]", so the two can read nested brackets differently.
 */
#include "providers/delivery_tags.hpp"

#include <array>

#include "core/utf8.hpp"

namespace kestrelon {

namespace {

struct Row {
  std::string_view tag;
  Delivery delivery;
};

using E = Emotion;
// Each row gives speed, volume and emotion. Tags must be in lower case, because first_tag lowers
// the text before comparing. Keep the size equal to the number of rows: a larger one would add a
// row with an empty tag, which "[]" would match.
constexpr std::array<Row, 31> kTags{{
    {"sad", {0.88f, 0.8f, E::sad}},
    {"calm", {0.95f, 0.9f, E::calm}},
    {"hype", {1.12f, 1.3f, E::content}},
    {"gasps", {0.95f, 1.2f, E::neutral}},
    {"stern", {0.9f, 1.0f, E::angry}},
    {"angry", {1.1f, 1.5f, E::angry}},
    {"sighs", {0.88f, 0.8f, E::sad}},
    {"softly", {0.92f, 0.75f, E::calm}},
    {"gently", {0.92f, 0.75f, E::calm}},
    {"pauses", {0.95f, 0.9f, E::calm}},
    {"amused", {1.02f, 1.05f, E::content}},
    {"laughs", {1.02f, 1.05f, E::content}},
    {"somber", {0.92f, 0.85f, E::sad}},
    {"quietly", {0.92f, 0.75f, E::calm}},
    {"curious", {0.93f, 0.95f, E::content}},
    {"excited", {1.12f, 1.3f, E::content}},
    {"gravely", {0.9f, 1.0f, E::angry}},
    {"furious", {1.1f, 1.5f, E::angry}},
    {"yelling", {1.1f, 1.5f, E::angry}},
    {"whispers", {0.88f, 0.6f, E::calm}},
    {"chuckles", {1.02f, 1.05f, E::content}},
    {"cheerful", {1.02f, 1.05f, E::content}},
    {"shouting", {1.1f, 1.5f, E::angry}},
    {"mournful", {0.88f, 0.8f, E::sad}},
    {"delighted", {1.12f, 1.3f, E::content}},
    {"surprised", {0.95f, 1.2f, E::neutral}},
    {"irritated", {1.1f, 1.5f, E::angry}},
    {"concerned", {0.92f, 0.85f, E::sad}},
    {"with wonder", {0.93f, 0.95f, E::content}},
    {"dramatically", {0.95f, 1.2f, E::neutral}},
    {"disappointed", {0.88f, 0.8f, E::sad}},
}};

// Calls match(word) for each bracket pair in text order until it returns a value.
template <class F>
auto first_tag(std::string_view text, F match) -> decltype(match(std::string_view{})) {
  // The words given to match are views into this local copy, so a matcher must not return one of
  // them.
  std::string lower = utf8::ascii_lower(text);
  std::string_view s = lower;
  std::size_t from = 0;
  for (;;) {
    auto open = s.find('[', from);
    if (open == std::string_view::npos) return std::nullopt;
    // The nearest "]" ends the tag, so "[a [whispers] b]" offers the word "a [whispers", which no
    // row matches.
    auto close = s.find(']', open + 1);
    if (close == std::string_view::npos) return std::nullopt;
    if (auto v = match(utf8::trim(s.substr(open + 1, close - open - 1)))) return v;
    from = close + 1;
  }
}

const Row* find_row(std::string_view word) {
  for (const auto& row : kTags) {
    if (row.tag == word) return &row;
  }
  return nullptr;
}

}  // namespace

std::string_view emotion_name(Emotion e) {
  switch (e) {
    case Emotion::neutral:
      return "neutral";
    case Emotion::calm:
      return "calm";
    case Emotion::angry:
      return "angry";
    case Emotion::content:
      return "content";
    case Emotion::sad:
      return "sad";
  }
  // Reached only by a value outside the enumerators, such as a cast integer.
  return "neutral";
}

std::string strip_tags(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  // The number of open brackets; text is kept only at 0. In "[a [b] c] d" it goes 1, 2, 1, 0 and "
  // d" remains. A "]" at depth 0 closes nothing and is kept as text.
  int depth = 0;
  for (char c : text) {
    if (c == '[') {
      ++depth;
    } else if (c == ']' && depth > 0) {
      --depth;
    } else if (depth == 0) {
      kept += c;
    }
  }
  std::string collapsed;
  collapsed.reserve(kept.size());
  for (char c : kept) {
    // A removed tag leaves the spaces on both sides of it next to each other. Only the plain space
    // is collapsed; tabs and line breaks stay as they are.
    if (c == ' ' && !collapsed.empty() && collapsed.back() == ' ') continue;
    collapsed += c;
  }
  return std::string(utf8::trim(collapsed));
}

std::optional<Delivery> delivery_from_tags(std::string_view text) {
  return first_tag(text, [](std::string_view word) -> std::optional<Delivery> {
    if (const Row* row = find_row(word)) return row->delivery;
    return std::nullopt;
  });
}

std::optional<Emotion> emotion_from_tags(std::string_view text) {
  return first_tag(text, [](std::string_view word) -> std::optional<Emotion> {
    // Kept out of the table so that delivery_from_tags passes over it: "[neutral] [sad]" gives the
    // delivery of "sad" but the emotion neutral.
    if (word == "neutral") return Emotion::neutral;
    if (const Row* row = find_row(word)) return row->delivery.emotion;
    return std::nullopt;
  });
}

}  // namespace kestrelon
