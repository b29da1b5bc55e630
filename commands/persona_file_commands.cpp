#include "commands/persona_file_commands.hpp"

#include <string>
#include <utility>

#include "core/content.hpp"
#include "core/content_store.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"

namespace kestrelon::commands {

namespace {

// The persona as the page gets it: its fields in order, and a sheet without a rights
// confirmation says so with null (persona files leave the key out).
json::Written persona_reply(const Persona& persona) {
  json::Written reply = json::Written::record(persona);
  if (persona.rights) return reply;
  std::string text = reply.text();
  text.insert(text.size() - 1, R"(,"rights":null)");
  json::Value value = reply;
  value.as_object().set("rights", json::Value());
  return json::Written::with_text(std::move(value), std::move(text));
}

}  // namespace

Reply get_persona(AppState& state, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  const ContentSnapshot content = content_snapshot(*state.session);
  auto found = find_persona(*content, *id);
  if (!found) return std::unexpected(format_content_error(found.error()));
  return persona_reply(**found);
}

Reply save_persona(AppState& state, const Args& args) {
  auto persona = args.record<Persona>("persona");
  if (!persona) return std::unexpected(std::move(persona.error()));
  // The session's writer checks the id's form before it names a file after it.
  auto stored = write_persona_file(*state.session, std::move(*persona));
  if (!stored) return std::unexpected(format_session_error(stored.error()));
  return persona_reply(*stored);
}

Reply delete_persona(AppState& state, const Args& args) {
  auto id = args.text("id");
  if (!id) return std::unexpected(std::move(id.error()));
  // Only a loaded user persona's id in the plain id form ever becomes a file name.
  if (auto removed = remove_persona_file(*state.session, *id); !removed)
    return std::unexpected(format_session_error(removed.error()));
  return nullptr;
}

}  // namespace kestrelon::commands
