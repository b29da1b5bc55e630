#include "core/persona_rules.hpp"

#include <cstdint>
#include <optional>

namespace kestrelon {

namespace {

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

// The code point of the sequence at [begin, end); nothing when it is not one whole,
// well-formed sequence (such bytes are never white space).
std::optional<char32_t> decode(std::string_view s, std::size_t begin, std::size_t end) {
  const auto lead = static_cast<unsigned char>(s[begin]);
  const std::size_t n = end - begin;
  std::size_t want;
  char32_t c;
  if (lead < 0x80) {
    want = 1, c = lead;
  } else if ((lead & 0xE0) == 0xC0) {
    want = 2, c = lead & 0x1F;
  } else if ((lead & 0xF0) == 0xE0) {
    want = 3, c = lead & 0x0F;
  } else if ((lead & 0xF8) == 0xF0) {
    want = 4, c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (n != want) return std::nullopt;
  for (std::size_t i = begin + 1; i < end; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!is_continuation(b)) return std::nullopt;
    c = (c << 6) | (b & 0x3F);
  }
  return c;
}

std::size_t sequence_end(std::string_view s, std::size_t begin) {
  std::size_t end = begin + 1;
  while (end < s.size() && end - begin < 4 && is_continuation(static_cast<unsigned char>(s[end]))) {
    ++end;
  }
  return end;
}

std::string trimmed(std::string_view s) {
  return std::string(trim_white_space(s));
}

void tidy_list(std::vector<std::string>& list) {
  std::vector<std::string> out;
  out.reserve(list.size());
  for (const auto& entry : list) {
    auto t = trim_white_space(entry);
    if (!t.empty()) out.emplace_back(t);
  }
  list = std::move(out);
}

void tidy_voice_id(std::optional<std::string>& id) {
  if (!id) return;
  auto t = trim_white_space(*id);
  if (t.empty()) {
    id.reset();
  } else {
    *id = std::string(t);
  }
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

std::size_t code_points(std::string_view s) {
  std::size_t n = 0;
  for (unsigned char b : s)
    n += is_continuation(b) ? 0 : 1;
  return n;
}

bool valid_id(std::string_view id) {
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

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t end = sequence_end(text, begin);
    auto c = decode(text, begin, end);
    if (!c || !is_white_space(*c)) break;
    begin = end;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 &&
           is_continuation(static_cast<unsigned char>(text[start]))) {
      --start;
    }
    auto c = decode(text, start, end);
    if (!c || !is_white_space(*c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

Persona normalize_persona(Persona persona) {
  persona.id = trimmed(persona.id);
  for (char& c : persona.id)
    c = ascii_lower(c);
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
  if (trim_white_space(persona.name).empty()) return invalid("name is required");
  if (code_points(trim_white_space(persona.role)) < 20) {
    return invalid("role needs a real description (at least 20 characters)");
  }
  bool has_tone = false;
  for (const auto& t : persona.tone)
    has_tone = has_tone || !trim_white_space(t).empty();
  if (!has_tone) return invalid("add at least one tone rule");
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
  auto add = [&](std::string_view part) { text.append(part).push_back('\n'); };
  add(persona.role);
  add(persona.tagline);
  add(persona.name);
  add(persona.voice.design_brief);
  for (const auto* list : {&persona.tone, &persona.never, &persona.samples}) {
    for (const auto& entry : *list)
      add(entry);
  }
  for (char& c : text)
    c = ascii_lower(c);
  for (std::string_view phrase : kGuardPhrases) {
    if (text.find(phrase) != std::string::npos) {
      return std::unexpected(ContentError{
          ContentError::PolicyPhrase{persona.id, std::string(trim_white_space(phrase))}});
    }
  }
  return {};
}

}  // namespace kestrelon
