// Persona files in the user root and the reload of the session's content.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "core/durable_file.hpp"
#include "core/persona_rules.hpp"
#include "session/session.hpp"
#include "session/session_log.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return std::generic_category().message(err);
}

// The persona id form (2 to 40 lower-case letters, digits or dashes, not starting with a
// dash): a plain file name, never a path.
bool is_plain_persona_id(std::string_view id) {
  // The length test comes first, so front() is never called on an empty id.
  if (id.size() < 2 || id.size() > 40 || id.front() == '-') return false;
  for (const char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Whether a load passed over the file (or the folder that holds it).
bool passed_over(const std::vector<SkippedFile>& skipped, const std::string& file) {
  // Only the direct parent is compared: for /u/personas/my-owl.json an entry for /u/personas
  // counts, one for /u does not.
  const std::string folder = fs::path(file).parent_path().string();
  return std::ranges::any_of(
      skipped, [&](const SkippedFile& f) { return f.path == file || f.path == folder; });
}

// The active persona or preset whose file went bad since the last load stays in the new
// set as it was: the running session goes on with its last good copy instead of
// failing every moment. True when it was kept.
template <class Record>
bool keep_last_good(std::map<std::string, Record>& now, std::map<std::string, std::string>& files,
                    const std::vector<SkippedFile>& skipped,
                    const std::map<std::string, Record>& before,
                    const std::map<std::string, std::string>& before_files, const std::string& id) {
  // All three must hold: the earlier set had the record, its file is known, and this load passed
  // that file over. A file that was simply deleted is not in the skipped list, so its record is
  // allowed to disappear.
  const auto record = before.find(id);
  const auto file = before_files.find(id);
  if (record == before.end() || file == before_files.end() || !passed_over(skipped, file->second))
    return false;
  // Overwrites whatever the new load found under this id. If a user's override broke and the
  // bundled record of the same id took its place, the last good override wins again. The path is
  // carried along too, so the next reload can repeat this check.
  now.insert_or_assign(id, record->second);
  files.insert_or_assign(id, file->second);
  return true;
}

// Patches a freshly loaded set before it is published, while it can still be changed. Only the
// active persona and the active preset are rescued; other records whose files broke drop out of
// the set. The skipped lists stay as they are, so the broken files are still reported.
void keep_active_copies(ContentSet& loaded, const ContentSet& before,
                        const SessionSettings& active) {
  if (keep_last_good(loaded.personas, loaded.persona_files, loaded.skipped_personas,
                     before.personas, before.persona_files, active.persona_id)) {
    // The origin is taken from the earlier set, because the new load may have none for this id or
    // that of a bundled namesake.
    loaded.origins.insert_or_assign(active.persona_id, persona_origin(before, active.persona_id));
    session_log().warn("active persona kept from its last good file id={} path={}",
                       active.persona_id, before.persona_files.at(active.persona_id));
  }
  if (keep_last_good(loaded.presets, loaded.preset_files, loaded.skipped_presets, before.presets,
                     before.preset_files, active.preset_id))
    session_log().warn("active preset kept from its last good file id={} path={}", active.preset_id,
                       before.preset_files.at(active.preset_id));
}

}  // namespace

SessionResult<Persona> write_persona_file(Session& session, Persona persona) {
  // Normalizing can change the id, as in "  Rival " becoming "rival", so it must come before the
  // checks and before the id is made into a file name.
  persona = normalize_persona(std::move(persona));
  if (auto valid = validate_persona(persona); !valid)
    return std::unexpected(SessionError::content(valid.error()));
  if (auto passed = impersonation_guard(persona); !passed)
    return std::unexpected(SessionError::content(passed.error()));
  // The last root is the user's. With a single root, back() would be the bundled content, which
  // must not be written to.
  if (session.content.roots.size() < 2)
    return std::unexpected(SessionError::message("no user content folder configured"));

  const fs::path folder = session.content.roots.back() / "personas";
  // With an error_code the call reports failure without throwing; a folder that already exists is
  // not an error.
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec)
    return std::unexpected(
        SessionError::message(fmt::format("creating {}: {}", folder.string(), ec.message())));
  const fs::path target = folder / (persona.id + ".json");
  {
    // Two saves of one id: one at a time, so the later one is the file that stays.
    std::lock_guard lock(session.content.persona_writes);
    if (auto written = write_file_durable(target, write_persona_json(persona, true)); !written)
      return std::unexpected(
          SessionError::message(fmt::format("writing {}: {}", target.string(), written.error())));
  }
  // The file is already on disk here. If the reload fails, the caller gets an error and no "Saved
  // persona" entry appears, but the file stays and the session keeps its earlier content.
  if (auto reloaded = reload_content(session); !reloaded)
    return std::unexpected(SessionError::content(reloaded.error()));
  auto entry =
      activity_entry_new(ActivityKind::config, fmt::format("Saved persona {}", persona.name));
  entry.persona_id = persona.id;
  emit(session, std::move(entry));
  // Returns the normalized sheet, so the caller learns the id it was really stored under.
  return persona;
}

SessionResult<void> remove_persona_file(Session& session, std::string_view persona_id) {
  const PersonaOrigin origin = persona_origin(*content_snapshot(session), persona_id);
  if (origin == PersonaOrigin::bundled)
    return std::unexpected(SessionError::message(
        "bundled personas can't be deleted \u2014 duplicate and edit instead"));
  if (session.content.roots.size() < 2)
    return std::unexpected(SessionError::message("no user content folder configured"));
  // The id becomes a file name: only the persona id form, never a path.
  if (!is_plain_persona_id(persona_id))
    return std::unexpected(
        SessionError::message("id must be 2\u201340 lowercase letters, digits or dashes"));

  const fs::path file =
      session.content.roots.back() / "personas" / (std::string(persona_id) + ".json");
  std::error_code ec;
  // remove() returns false both on an error and when there was no file. The second case leaves ec
  // clear, so the text for ENOENT is used in its place.
  if (!fs::remove(file, ec)) {
    const std::string why = ec ? ec.message() : errno_text(ENOENT);
    return std::unexpected(
        SessionError::message(fmt::format("removing {}: {}", file.string(), why)));
  }
  if (auto reloaded = reload_content(session); !reloaded)
    return std::unexpected(SessionError::content(reloaded.error()));

  // Read after the reload, to see whether the active persona survived it. Deleting an override
  // brings the bundled persona of that id back, so the settings then need no change.
  SessionSettings settings = settings_snapshot(session);
  bool still_there = false;
  {
    const ContentSnapshot content = content_snapshot(session);
    still_there = static_cast<bool>(find_persona(*content, settings.persona_id));
    if (!still_there && !content->personas.empty())
      settings.persona_id = content->personas.begin()->first;
  }
  if (!still_there) {
    // A refused update returns its error although the file is already gone, and the "Deleted
    // persona" entry is then not emitted.
    if (auto updated = update_settings(session, std::move(settings)); !updated)
      return std::unexpected(updated.error());
  }
  emit(session,
       activity_entry_new(ActivityKind::config, fmt::format("Deleted persona {}", persona_id)));
  return {};
}

// Logs and emits one entry for each skipped file that has no equal entry in the earlier set. A
// null `before` means there is no earlier set, as at session start, and every skipped file is
// reported.
void report_skipped_content(Session& session, const ContentSet& content, const ContentSet* before) {
  const auto report = [&](const std::vector<SkippedFile>& now,
                          const std::vector<SkippedFile>* earlier, std::string_view what) {
    for (const SkippedFile& file : now) {
      if (earlier && std::ranges::find(*earlier, file) != earlier->end()) continue;
      const std::string reason = skipped_reason(file.error);
      session_log().warn("content file skipped kind={} path={} reason={}", what, file.path, reason);
      emit(session, activity_entry_new(ActivityKind::error, fmt::format("Skipped {} file {}: {}",
                                                                        what, file.path, reason)));
    }
  };
  report(content.skipped_personas, before ? &before->skipped_personas : nullptr, "persona");
  report(content.skipped_presets, before ? &before->skipped_presets : nullptr, "preset");
}

// Loads into a separate set and publishes it only when complete, so a failed load leaves the
// current content and the stinger flag untouched. The active copies must be rescued before the set
// is moved into its const snapshot.
std::expected<void, ContentError> reload_content(Session& session) {
  auto loaded = load_content(session.content.roots);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  const ContentSnapshot before = content_snapshot(session);
  keep_active_copies(*loaded, *before, settings_snapshot(session));
  report_skipped_content(session, *loaded, before.get());
  // Replaces the shared pointer, not the set behind it: whoever holds an earlier snapshot goes on
  // reading that one unchanged.
  session.content.current.set(std::make_shared<const ContentSet>(std::move(*loaded)));
  emit(session, activity_entry_from_str(ActivityKind::config, "Content reloaded"));
  // Set before the wake, so that a loop woken by it finds the flag already raised.
  session.loop.flags.reload_stingers.store(true);
  session.loop.wake.notify();
  return {};
}

}  // namespace kestrelon
