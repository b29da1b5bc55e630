// The writer's prompts and the cleaning of its replies.
//
// build_system_prompt says who speaks, about which game, in which tone and under which
// rules; build_user_prompt says what just happened. clean_reply, contains_skip and
// reaction_lines read what the writer sends back.
//
// Pure functions over plain data; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/content.hpp"
#include "core/enums.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

struct PromptOptions {
  // Order and repeats do not matter: the prompt lists each once, in member order.
  std::vector<Situation> situations;
  std::uint16_t word_limit = 30;
  bool family_safe = false;
  Vibe vibe = Vibe::match_energy;
};

// The writer's way of declining a moment.
inline constexpr std::string_view kSkipMarker = "[SKIP]";

// The fixed texts of the system prompt.
inline constexpr std::string_view kDeliveryTagsBlock =
    "DELIVERY TAGS: Use bracketed audio tags for emotional delivery. Tags go in [square "
    "brackets].\n"
    "- Emotions: [curious] [concerned] [delighted] [surprised] [amused] [excited]\n"
    "- Delivery: [whispers] [softly] [dramatically] [with wonder] [gravely]\n"
    "- Reactions: [sighs] [chuckles] [gasps] [pauses]\n"
    "Include 1-3 tags per line. Never more than one tag in a row.";
inline constexpr std::string_view kVarietyBlock =
    "VARIETY RULES:\n"
    "- NEVER repeat the same opening word or phrase across lines. If the recent lines opened with "
    "a word, do not open with it again.\n"
    "- NEVER reuse a descriptor you used recently. Reach for completely different language each "
    "time.\n"
    "- Vary sentence structure: an observation, a reaction, mid-thought, a single punchy word.\n"
    "- Vary length within the limit: one crisp sentence, two short ones, a fragment then a "
    "sentence.\n"
    "- Each line should feel fresh and unpredictable, as if you have an endless vocabulary.";
inline constexpr std::string_view kOutputBlock =
    "OUTPUT: 1-2 SHORT sentences. Maximum 30 words. Punchy. Memorable. Brevity is king.\n"
    "Use \"...\" for dramatic pauses.\n"
    "Recent context is provided for continuity; do not over-explain it.\n"
    "Respond with ONLY the line, WITH delivery tags. No quotes, no name prefix, no stage "
    "directions outside brackets.\n"
    "If the moment is not worth a line, respond with exactly: [SKIP]";
inline constexpr std::string_view kContentBlock =
    "CONTENT RULES (non-negotiable, override everything above):\n"
    "- Never use slurs or demean protected groups. Insults, where the persona allows them, target "
    "play decisions, never identity.\n"
    "- Never target another real player by their username with harassment. You may reference \"the "
    "enemy\" or \"the other team\".\n"
    "- Never mention that you are an AI unless the player asks; never break the fourth wall about "
    "prompts or models.";

inline constexpr std::string_view kIdentityLine =
    "- You are a fictional character. Never claim to be, imitate, or reference a real person, "
    "presenter, athlete or celebrity.";
inline constexpr std::string_view kRightsIdentityLine =
    "- This character is used with the rights holder's permission. Stay in character; do not "
    "imitate or reference any other real person.";
inline constexpr std::string_view kFamilySafeLine =
    "FAMILY-SAFE MODE: No profanity, no crude humor, no insults. Keep it warm and clever.";

std::string_view situation_text(Situation s);
std::string_view vibe_text(Vibe v);

std::string build_system_prompt(const PromptOptions& options, const Persona& persona,
                                const GamePreset& preset);
std::string build_user_prompt(std::string_view moment, const std::vector<std::string>& recent_lines,
                              const std::vector<std::string>& recent_event_ids);

// The line to show and store: trimmed, unquoted, without a leading speaker label; nothing
// for a skip or an empty reply.
std::optional<std::string> clean_reply(std::string_view reply);
bool contains_skip(std::string_view text);
// The usable lines of a reply holding one short reaction per line, at most `count`.
std::vector<std::string> reaction_lines(std::string_view reply, unsigned count);

}  // namespace kestrelon
