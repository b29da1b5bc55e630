/*
 * Reads persona and preset files into a ContentSet, answers lookups on it and turns content errors
 * into text. A load takes the roots in order, sorts the JSON files of each folder and sends them
 * through the UTF-8 check and a JSON reader; personas also pass impersonation_guard. Records are
 * stored by id with overwriting, so the order of roots and files settles which duplicate stays.
 * Errors on the way meet in pass_over, which ends the load or notes the path and lets it go on.
 */
#include "core/content_store.hpp"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "core/file_read.hpp"
#include "core/list_files.hpp"
#include "core/persona_rules.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

namespace {

ContentError io_error(const fs::path& path, std::string description) {
  return ContentError{ContentError::Io{path.string(), std::move(description)}};
}

ContentError io_error(const fs::path& path, std::error_code ec) {
  return io_error(path, ec.message());
}

// The whole file as UTF-8 text.
ContentResult<std::string> read_text(const fs::path& path) {
  auto text = read_regular_file(path);
  if (!text) return std::unexpected(io_error(path, text.error().description()));
  // Checked before any parsing, so bad bytes are reported as an Io error ("could not be read") and
  // not as a parse error with a position.
  if (!json::is_valid_utf8(*text)) {
    return std::unexpected(io_error(path, "stream did not contain valid UTF-8"));
  }
  return std::move(*text);
}

// The error_code overload keeps a missing or unreachable path from throwing; such a path simply
// counts as no folder.
bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The folder's JSON files in byte order of their names; nothing when the folder is not
// there.
ContentResult<std::vector<fs::path>> json_files(const fs::path& folder) {
  if (!is_folder(folder)) return std::vector<fs::path>{};
  FolderListing listing = list_files(folder);
  // A listing that breaks off part-way would silently lose files.
  if (listing.error) return std::unexpected(io_error(folder, listing.error));
  auto files = scan_json_files(listing.paths);
  // The loaders overwrite by id, so this order picks the winner among files with the same id:
  // "B.json" comes before "a.json", so the record of a.json stays.
  std::sort(files.begin(), files.end());
  return files;
}

// Reads one file and runs the given reader over it, adding the path to a parse error, since the
// reader sees only text and cannot name the file.
template <class T>
ContentResult<T> parse_file(const fs::path& path, json::Result<T> (*reader)(std::string_view)) {
  auto text = read_text(path);
  if (!text) return std::unexpected(std::move(text.error()));
  auto record = reader(*text);
  if (!record) {
    return std::unexpected(ContentError{ContentError::Parse{path.string(), record.error()}});
  }
  return std::move(*record);
}

// A bad file of the user root is noted and passed over; any other fails the load.
ContentResult<void> pass_over(std::vector<SkippedFile>& skipped, const fs::path& path,
                              ContentError error, bool user_root) {
  if (!user_root) return std::unexpected(std::move(error));
  // The path can also be the whole folder, when its listing failed; one entry then stands for all
  // its files.
  skipped.push_back(SkippedFile{path.string(), std::move(error)});
  return {};
}

// Works like load_personas, without the guard and the origins. A file that fails changes no
// preset, so those loaded earlier stay in use.
ContentResult<void> load_presets(ContentSet& set, const fs::path& folder, bool user_root) {
  auto files = json_files(folder);
  if (!files) return pass_over(set.skipped_presets, folder, std::move(files.error()), user_root);
  for (const auto& path : *files) {
    auto preset = parse_file<GamePreset>(path, read_game_preset);
    if (!preset) {
      if (auto r = pass_over(set.skipped_presets, path, std::move(preset.error()), user_root); !r)
        return r;
      continue;
    }
    set.preset_files.insert_or_assign(preset->id, path.string());
    // The key is a copy of its own because the next line moves the preset, and the id with it,
    // into the map.
    std::string id = preset->id;
    set.presets.insert_or_assign(std::move(id), std::move(*preset));
  }
  return {};
}

std::string debug_text(std::string_view s) {
  return json::to_text(std::string(s));
}

}  // namespace

// Calls format_content_error only for errors that hold no path. That function calls back here for
// Parse and Io alone, which have returned by then, so the two cannot call each other without end;
// another variant sent here from there needs its own case.
std::string skipped_reason(const ContentError& error) {
  if (const auto* parse = std::get_if<ContentError::Parse>(&error.error))
    return fmt::format("failed to parse: {}", parse->source.text());
  if (const auto* io = std::get_if<ContentError::Io>(&error.error))
    return fmt::format("could not be read: {}", io->error);
  return format_content_error(error);
}

std::string format_content_error(const ContentError& error) {
  using E = ContentError;
  return std::visit(
      [&error](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Parse> || std::is_same_v<T, E::Io>) {
          return fmt::format("content file {} {}", e.path, skipped_reason(error));
        } else if constexpr (std::is_same_v<T, E::UnknownPersona>) {
          return fmt::format("unknown persona '{}'", e.id);
        } else if constexpr (std::is_same_v<T, E::UnknownPreset>) {
          return fmt::format("unknown preset '{}'", e.id);
        } else if constexpr (std::is_same_v<T, E::PolicyViolation>) {
          return fmt::format(
              "persona sheet '{}' references a real person or a voice to imitate; rejected by "
              "policy",
              e.id);
        } else if constexpr (std::is_same_v<T, E::PolicyPhrase>) {
          return fmt::format(
              "persona '{}' mentions \"{}\" \u2014 which may refer to a real person or their "
              "voice; confirm you hold the rights to use it",
              e.id, e.phrase);
        } else {
          // Invalid is the one variant left, and its message is already the full text; a new
          // variant without a message field would not compile here.
          return e.message;
        }
      },
      error.error);
}

std::string debug_content_error(const ContentError& error) {
  using E = ContentError;
  return std::visit(
      [](const auto& e) -> std::string {
        using T = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<T, E::Parse>) {
          return fmt::format("Parse {{ path: {}, source: {} }}", debug_text(e.path),
                             debug_text(e.source.text()));
        } else if constexpr (std::is_same_v<T, E::Io>) {
          return fmt::format("Io({}, {})", debug_text(e.path), debug_text(e.error));
        } else if constexpr (std::is_same_v<T, E::UnknownPersona>) {
          return fmt::format("UnknownPersona({})", debug_text(e.id));
        } else if constexpr (std::is_same_v<T, E::UnknownPreset>) {
          return fmt::format("UnknownPreset({})", debug_text(e.id));
        } else if constexpr (std::is_same_v<T, E::PolicyViolation>) {
          return fmt::format("PolicyViolation({})", debug_text(e.id));
        } else if constexpr (std::is_same_v<T, E::PolicyPhrase>) {
          return fmt::format("PolicyPhrase {{ id: {}, phrase: {} }}", debug_text(e.id),
                             debug_text(e.phrase));
        } else {
          return fmt::format("Invalid({})", debug_text(e.message));
        }
      },
      error.error);
}

// Judges by name alone and does not touch the disk, so a folder named "x.json" gets through and is
// refused when it is read.
std::vector<fs::path> scan_json_files(std::span<const fs::path> listing) {
  std::vector<fs::path> out;
  for (const auto& p : listing) {
    // extension() already gives nothing for a name whose only dot leads it (".json").
    if (p.filename().extension() == ".json") out.push_back(p);
  }
  return out;
}

ContentResult<void> load_personas(ContentSet& set, const fs::path& folder, bool user_root) {
  auto files = json_files(folder);
  if (!files) return pass_over(set.skipped_personas, folder, std::move(files.error()), user_root);
  for (const auto& path : *files) {
    auto persona = parse_file<Persona>(path, read_persona_text);
    if (persona) {
      // A persona the guard refuses is turned into an error in place, so it takes the same way out
      // as a file that could not be parsed.
      if (auto guarded = impersonation_guard(*persona); !guarded)
        persona = std::unexpected(std::move(guarded.error()));
    }
    if (!persona) {
      if (auto r = pass_over(set.skipped_personas, path, std::move(persona.error()), user_root); !r)
        return r;
      continue;
    }
    PersonaOrigin origin = PersonaOrigin::bundled;
    if (user_root) {
      // Has to be asked before the persona is stored below, or the id would be found each time. It
      // also counts earlier files of the same folder: if x1.json and x2.json both hold a new id
      // "mine", the first gives user and the second override.
      origin = set.personas.contains(persona->id) ? PersonaOrigin::override : PersonaOrigin::user;
    }
    set.origins.insert_or_assign(persona->id, origin);
    set.persona_files.insert_or_assign(persona->id, path.string());
    std::string id = persona->id;
    set.personas.insert_or_assign(std::move(id), std::move(*persona));
  }
  return {};
}

ContentResult<ContentSet> load_content(std::span<const fs::path> roots) {
  ContentSet set;
  const std::size_t n = roots.size();
  for (std::size_t i = 0; i < n; ++i) {
    // A single root is last as well as first, so n != 1 keeps it built-in; with three roots only
    // index 2 is the user root, and with none the loop does not run.
    const bool user_root = n != 1 && i == n - 1;
    if (auto r = load_personas(set, roots[i] / "personas", user_root); !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = load_presets(set, roots[i] / "presets", user_root); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  return set;
}

ContentResult<const Persona*> find_persona(const ContentSet& set, std::string_view id) {
  auto it = set.personas.find(std::string(id));
  if (it == set.personas.end()) {
    return std::unexpected(ContentError{ContentError::UnknownPersona{std::string(id)}});
  }
  return &it->second;
}

ContentResult<const GamePreset*> find_preset(const ContentSet& set, std::string_view id) {
  auto it = set.presets.find(std::string(id));
  if (it == set.presets.end()) {
    return std::unexpected(ContentError{ContentError::UnknownPreset{std::string(id)}});
  }
  return &it->second;
}

PersonaOrigin persona_origin(const ContentSet& set, std::string_view id) {
  auto it = set.origins.find(std::string(id));
  return it == set.origins.end() ? PersonaOrigin::bundled : it->second;
}

}  // namespace kestrelon
