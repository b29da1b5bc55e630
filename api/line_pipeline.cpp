// One line from a released batch to spoken audio. Until the streaming providers are in
// place a line fails at once with a clear error, so the loop, acknowledgements and error
// entries behave as they will for a failed line.
#include "api/session.hpp"

namespace kestrelon {

std::optional<std::string> voice_for_persona(const SessionSettings& settings,
                                             const Persona& persona,
                                             std::string_view speaker_name) {
  const auto override_entry = settings.voice_overrides.find(persona.id);
  const VoiceBinding* over =
      override_entry == settings.voice_overrides.end() ? nullptr : &override_entry->second;
  if (speaker_name == "hosted") {
    if (over && over->cartesia) return over->cartesia;
    return "persona:" + persona.id;
  }
  if (speaker_name == "elevenlabs") {
    if (over && over->elevenlabs) return over->elevenlabs;
    return persona.voice.elevenlabs;
  }
  if (over && over->cartesia) return over->cartesia;
  return persona.voice.cartesia;
}

std::string viewer_paid_suffix(std::string user_prompt) {
  user_prompt += " (A viewer paid for this line. Always respond in character \u2014 never skip.)";
  return user_prompt;
}

boost::asio::awaitable<LineOutcome> speak_line(std::shared_ptr<Session>, MomentBatch::Batch, bool) {
  co_return SessionError::message("speech is not available in this build");
}

}  // namespace kestrelon
