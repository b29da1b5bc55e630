/*
 * Assembles the text sent to the writer and turns what comes back into usable lines. The system
 * prompt joins fixed blocks with persona, game and option data in a set order, while the user
 * prompt carries the moment and the recent history. Replies are narrowed as string views and
 * copied into strings at the end, so the caller's buffer has to live just for the call. Both reply
 * readers drop text that holds the skip marker. Nothing is kept between calls.
 */
#include "core/prompt.hpp"

#include <algorithm>
#include <array>

namespace kestrelon {

namespace {

// Indexed by the numeric value of Situation, so the entries must stand in member order. A new
// member needs its text at the matching place, or later members get the wrong one.
constexpr std::array<std::string_view, 8> kSituationTexts{
    // solo
    "The player is alone - a solitary figure navigating the world without allies. Emphasize "
    "isolation, self-reliance, and the vulnerability of being solo.",
    // duo
    "The player is paired with one partner. They move as a duo - reference the partnership, "
    "coordination (or lack thereof), and the dynamic between two players.",
    // squad
    "The player is part of a squad. Reference the pack mentality, squad tactics, group dynamics, "
    "and the strength (or chaos) of numbers.",
    // pve_event
    "A cooperative PvE event is active - players who would normally fight each other are working "
    "together against a common threat. Emphasize the uneasy alliance and the shared objective.",
    // aggressive
    "The player is playing aggressively - pushing fights, hunting other players, seeking "
    "confrontation. Emphasize predatory behavior and boldness.",
    // defensive
    "The player is playing cautiously - avoiding fights, moving carefully, prioritizing survival. "
    "Emphasize caution, stealth, and self-preservation.",
    // looting
    "The player is focused on gathering loot rather than combat. Emphasize the scavenger "
    "mentality, treasure-hunting, and the thrill of discovery.",
    // endgame
    "This is the final phase - stakes are at their highest. Few remain. Every decision matters. "
    "Emphasize tension and climactic moments.",
};

// Indexed by the numeric value of Vibe, under the same ordering rule as the table above.
constexpr std::array<std::string_view, 5> kVibeTexts{
    // funny
    "Find the absurdity in everything. Deadpan humor. Unexpected metaphors. Make it genuinely "
    "hilarious.",
    // sarcastic
    "Dripping with sarcasm. Backhanded compliments. Eye-rolling observations. Nothing impresses "
    "you.",
    // serious
    "Treat every moment with gravity and importance. No jokes. This is life and death.",
    // hype
    "Maximum energy. Everything is the greatest thing you have ever seen. Lose your mind over "
    "plays.",
    // match_energy
    "Match the intensity of the moment. Calm and observational when exploring, frantic and excited "
    "in combat, somber in defeat.",
};

constexpr std::string_view kCurlyOpen = "\xE2\x80\x9C";
constexpr std::string_view kCurlyClose = "\xE2\x80\x9D";

// Gives the byte length of the quote mark at one end of the text: 1 for the plain mark, 3 for a
// curly one in UTF-8, 0 for none. Both curly marks count at either end, since writers do not
// always pair them correctly. The 0 for empty text is what ends the stripping loops in
// clean_reply.
std::size_t quote_at(std::string_view text, bool front) {
  if (text.empty()) return 0;
  if ((front ? text.front() : text.back()) == '"') return 1;
  for (auto q : {kCurlyOpen, kCurlyClose}) {
    if (front ? text.starts_with(q) : text.ends_with(q)) return q.size();
  }
  return 0;
}

// The separator goes between items only, while before and after wrap each one: ace and clutch with
// quotes and a comma give "ace", "clutch". An empty list adds nothing, but callers still check for
// it so that no bare label is written.
void append_joined(std::string& out, const std::vector<std::string>& items, std::string_view sep,
                   std::string_view before = {}, std::string_view after = {}) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += before;
    out += items[i];
    out += after;
  }
}

}  // namespace

// The index is not range-checked, so the value must be a declared member.
std::string_view situation_text(Situation s) {
  return kSituationTexts[static_cast<std::size_t>(s)];
}
std::string_view vibe_text(Vibe v) {
  return kVibeTexts[static_cast<std::size_t>(v)];
}

// Matches the exact bytes anywhere in the text; "[skip]" or an unclosed "[SKIP" does not count.
bool contains_skip(std::string_view text) {
  return text.find(kSkipMarker) != std::string_view::npos;
}

std::string build_system_prompt(const PromptOptions& options, const Persona& persona,
                                const GamePreset& preset) {
  std::string out;
  out.reserve(2600 + persona.role.size());
  out += persona.role;
  out += "\n\n";

  out += "GAME: \"";
  out += preset.name;
  out += "\" - ";
  out += preset.description;
  out += ". Players are called \"";
  out += preset.player_term;
  out += "\".";
  // The blank belongs to the notes, so a preset without them ends cleanly at the full stop.
  if (!preset.context_notes.empty()) {
    out += ' ';
    out += preset.context_notes;
  }
  out += "\n\n";

  // Member order, each once.
  std::array<bool, kAllSituations.size()> present{};
  for (Situation s : options.situations)
    present[static_cast<std::size_t>(s)] = true;
  // The heading appears only if some flag is set. Walking the flags rather than the options gives
  // the fixed order: squad, solo, squad comes out as solo, then squad.
  if (std::find(present.begin(), present.end(), true) != present.end()) {
    out += "CURRENT SITUATION:\n";
    for (std::size_t i = 0; i < present.size(); ++i) {
      if (!present[i]) continue;
      out += "- ";
      out += kSituationTexts[i];
      out += '\n';
    }
    out += '\n';
  }

  out += "YOUR STYLE:\n";
  for (const auto& rule : persona.tone) {
    out += "- ";
    out += rule;
    out += '\n';
  }
  // Vocabulary and prohibitions are further bullets of the style list, so they must come before
  // the blank line that closes it.
  if (!persona.vocabulary.empty()) {
    out += "- Rotate freely through vocabulary like: ";
    append_joined(out, persona.vocabulary, ", ", "\"", "\"");
    out += '\n';
  }
  if (!persona.never.empty()) {
    out += "- Never: ";
    append_joined(out, persona.never, "; ");
    out += '\n';
  }
  out += '\n';

  out += "VIBE: ";
  out += vibe_text(options.vibe);
  out += "\n\n";

  if (!persona.samples.empty()) {
    out += "EXAMPLES OF YOUR VOICE (do not repeat these):\n";
    for (const auto& sample : persona.samples) {
      out += "- ";
      out += sample;
      out += '\n';
    }
    out += '\n';
  }

  out += kDeliveryTagsBlock;
  if (!persona.favourite_tags.empty()) {
    out += "\nThis persona favours: ";
    append_joined(out, persona.favourite_tags, " ");
  }
  out += "\n\n";
  out += kVarietyBlock;
  out += "\n\n";

  constexpr std::string_view kStoredLimit = "Maximum 30 words";
  // The fixed block already says 30, so it can go in unchanged.
  if (options.word_limit == 30) {
    out += kOutputBlock;
  } else {
    const std::string limit = "Maximum " + std::to_string(options.word_limit) + " words";
    std::string_view rest = kOutputBlock;
    // Copies the block piece by piece, putting the new limit wherever the stored phrase stands.
    // With a limit of 8, "Maximum 30 words" becomes "Maximum 8 words". Only the view moves
    // forward; the constant is untouched. If the wording of the block changes, kStoredLimit must
    // follow, or the limit silently stays at 30.
    for (auto at = rest.find(kStoredLimit); at != std::string_view::npos;
         at = rest.find(kStoredLimit)) {
      out += rest.substr(0, at);
      out += limit;
      rest.remove_prefix(at + kStoredLimit.size());
    }
    out += rest;
  }
  out += "\n\n";

  out += kContentBlock;
  out += '\n';
  // Only the presence of rights decides here; its contents are not read.
  out += persona.rights ? kRightsIdentityLine : kIdentityLine;
  if (options.family_safe) {
    out += '\n';
    out += kFamilySafeLine;
  }
  return out;
}

std::string build_user_prompt(std::string_view moment, const std::vector<std::string>& recent_lines,
                              const std::vector<std::string>& recent_event_ids) {
  std::string out;
  // The sizes are estimates to save regrowth; longer items still fit.
  out.reserve(64 + moment.size() + recent_event_ids.size() * 16 + recent_lines.size() * 96);
  out += "Current moment: ";
  out += moment;
  if (!recent_event_ids.empty()) {
    out += "\nRecent events: ";
    append_joined(out, recent_event_ids, " \xE2\x86\x92 ");
  }
  if (!recent_lines.empty()) {
    out += "\nYour recent lines (do not repeat their openings or descriptors):";
    for (const auto& line : recent_lines) {
      out += "\n- ";
      out += line;
    }
  }
  out += "\n\nGenerate the line:";
  return out;
}

std::optional<std::string> clean_reply(std::string_view reply) {
  std::string_view text = trim_unicode_white(reply);
  // Checked on the whole reply before any stripping. The later steps only cut from the ends, so
  // they cannot bring a marker into the result.
  if (text.empty() || contains_skip(text)) return std::nullopt;
  while (std::size_t n = quote_at(text, true))
    text.remove_prefix(n);
  while (std::size_t n = quote_at(text, false))
    text.remove_suffix(n);
  // Blanks that stood inside the quotes are now at the ends and need a second trim.
  text = trim_unicode_white(text);
  // A speaker label: a short run without blanks or tags before the first colon.
  if (const auto colon = text.find(':'); colon != std::string_view::npos && colon <= 20) {
    const std::string_view label = text.substr(0, colon);
    if (label.find_first_of("[ ") == std::string_view::npos) {
      text = trim_unicode_white(text.substr(colon + 1));
    }
  }
  // Text made only of quotes, or a label with nothing after it, ends up here.
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The count limits the lines kept, not the lines read, so blank and skipped ones do not use it up.
std::vector<std::string> reaction_lines(std::string_view reply, unsigned count) {
  std::vector<std::string> kept;
  while (!reply.empty() && kept.size() < count) {
    const auto lf = reply.find('\n');
    std::string_view line = reply.substr(0, lf);
    // Without a line feed the rest of the reply was the last line, and emptying the view ends the
    // loop.
    reply = lf == std::string_view::npos ? std::string_view{} : reply.substr(lf + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_white(line);
    // Strips list numbering and bullets as a set of characters, not a pattern. "2) [sighs] Again?"
    // loses "2)", but "100 percent" also loses its number. The strip stops at the first blank, so
    // "3. - last" becomes "- last".
    const auto start = line.find_first_not_of("0123456789)-.");
    line = start == std::string_view::npos ? std::string_view{} : line.substr(start);
    line = trim_unicode_white(line);
    if (line.empty() || contains_skip(line)) continue;
    kept.emplace_back(line);
  }
  return kept;
}

}  // namespace kestrelon
