/*
 * Tidies a persona sheet, checks it against the rules for a saved one, and searches its texts for
 * refused phrases. The functions share no state, and each check returns at its first failure. The
 * rule check trims name, role and tone again for itself but takes the id as it stands, so an id
 * typed with capitals or outer spaces passes only after tidying.
 */
#include "core/persona_rules.hpp"

#include <optional>

#include "core/prompt.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

namespace {

std::string trimmed(std::string_view s) {
  return std::string(trim_unicode_white(s));
}

void tidy_list(std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  // Order and duplicates survive; only blank entries go: {" calm ", "", "dry"} becomes {"calm",
  // "dry"}.
  for (const auto& entry : list) {
    auto t = trim_unicode_white(entry);
    if (!t.empty()) out.emplace_back(t);
  }
  list = std::move(out);
}

void tidy_voice_id(std::optional<std::string>& id) {
  if (!id) return;
  auto t = trim_unicode_white(*id);
  if (t.empty()) {
    id.reset();
  } else {
    *id = std::string(t);
  }
}

bool valid_id(std::string_view id) {
  // The length test comes first, so front() is not called on an empty id. A dash is refused only
  // in front: "a--b-" passes, "-ab" does not.
  if (id.size() < 2 || id.size() > 40 || id.front() == '-') return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

ContentResult<void> invalid(std::string_view message) {
  return std::unexpected(ContentError{ContentError::Invalid{std::string(message)}});
}

}  // namespace

Persona normalize_persona(Persona persona) {
  persona.id = utf8::ascii_lower(trim_unicode_white(persona.id));
  persona.name = trimmed(persona.name);
  persona.tagline = trimmed(persona.tagline);
  persona.role = trimmed(persona.role);
  persona.voice.design_brief = trimmed(persona.voice.design_brief);
  tidy_voice_id(persona.voice.cartesia);
  tidy_voice_id(persona.voice.elevenlabs);
  for (auto* list : {&persona.tone, &persona.vocabulary, &persona.never, &persona.samples,
                     &persona.favourite_tags}) {
    tidy_list(*list);
  }
  return persona;
}

ContentResult<void> validate_persona(const Persona& persona) {
  if (!valid_id(persona.id))
    return invalid("id must be 2\u201340 lowercase letters, digits or dashes");
  if (trim_unicode_white(persona.name).empty()) return invalid("name is required");
  if (utf8::char_count(trim_unicode_white(persona.role)) < 20) {
    return invalid("role needs a real description (at least 20 characters)");
  }
  bool has_tone = false;
  for (const auto& t : persona.tone)
    has_tone = has_tone || !trim_unicode_white(t).empty();
  if (!has_tone) return invalid("add at least one tone rule");
  // A negated range test, so that NaN, for which both comparisons are false, is refused too. An
  // unset temperature passes.
  if (persona.temperature && !(*persona.temperature >= 0.0f && *persona.temperature <= 1.5f)) {
    return invalid("temperature must be between 0 and 1.5");
  }
  return {};
}

ContentResult<void> impersonation_guard(const Persona& persona) {
  if (persona.rights) return {};
  // One text, the parts joined by line feeds: no entry holds a line feed, so a match
  // never spans two parts.
  std::string text;
  // The line feed after each part also keeps an entry that ends in a space from matching at the
  // very end of a part.
  auto add = [&](std::string_view part) { text.append(part).push_back('\n'); };
  add(persona.role);
  add(persona.tagline);
  add(persona.name);
  add(persona.voice.design_brief);
  for (const auto* list : {&persona.tone, &persona.never, &persona.samples}) {
    for (const auto& entry : *list)
      add(entry);
  }
  text = utf8::ascii_lower(text);
  // The list's order, not the place in the text, decides which phrase is reported.
  for (std::string_view phrase : kGuardPhrases) {
    if (text.find(phrase) != std::string::npos) {
      return std::unexpected(ContentError{
          ContentError::PolicyPhrase{persona.id, std::string(trim_unicode_white(phrase))}});
    }
  }
  return {};
}

}  // namespace kestrelon
