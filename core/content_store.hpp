// The content store: the persona and preset files of the content roots, loaded into one
// ContentSet in a single pass. A bad file of a built-in root (unreadable, unparsable or
// guarded) fails the load, and the caller keeps whatever set it had; one of the user root
// is passed over and noted in the set, so that a single half-written or stray file of the
// user's never keeps the program from starting or from saving.
//
// Roots come in order, the built-in root first and the user root last; a later root wins
// over an earlier one, and within a folder the file that sorts later wins. Personas and
// presets are keyed by the id inside the file, never by the file name.
//
// load_content blocks its caller for the file I/O and touches no shared state. A built
// ContentSet is never changed; its holder swaps in a new one.
//
// Thread safety: load_content and the helpers share no state; a ContentSet may be read
// from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/content.hpp"
#include "core/json.hpp"
#include "core/json_record.hpp"

namespace kestrelon {

// Where the persona that a set holds for an id came from.
enum class PersonaOrigin : std::uint8_t {
  bundled = 0,   // a root that is not the user root
  user = 1,      // the user root, and no persona with this id came before it
  override = 2,  // the user root, replacing a persona with the same id
};

inline constexpr std::array<std::string_view, 3> kPersonaOriginNames{"bundled", "user", "override"};

constexpr std::string_view persona_origin_text(PersonaOrigin o) {
  return kPersonaOriginNames[static_cast<std::size_t>(o)];
}

template <>
struct json::Enum<PersonaOrigin> {
  static constexpr std::string_view name = "PersonaOrigin";
  static constexpr const auto& names = kPersonaOriginNames;
};

// The error of every content operation, the persona rules included.
struct ContentError {
  struct Parse {
    std::string path;
    json::Error source;
    bool operator==(const Parse&) const = default;
  };
  struct Io {
    std::string path;
    // The system's description of the failure.
    std::string error;
    bool operator==(const Io&) const = default;
  };
  struct UnknownPersona {
    std::string id;
    bool operator==(const UnknownPersona&) const = default;
  };
  struct UnknownPreset {
    std::string id;
    bool operator==(const UnknownPreset&) const = default;
  };
  struct PolicyViolation {
    std::string id;
    bool operator==(const PolicyViolation&) const = default;
  };
  struct PolicyPhrase {
    std::string id;
    std::string phrase;
    bool operator==(const PolicyPhrase&) const = default;
  };
  struct Invalid {
    std::string message;
    bool operator==(const Invalid&) const = default;
  };
  using Variant = std::variant<Parse, Io, UnknownPersona, UnknownPreset, PolicyViolation,
                               PolicyPhrase, Invalid>;

  Variant error;
  bool operator==(const ContentError&) const = default;
};

// The text the user sees.
std::string format_content_error(const ContentError& error);
// The diagnostic form for logs: the variant's name and its fields.
std::string debug_content_error(const ContentError& error);

template <class T>
using ContentResult = std::expected<T, ContentError>;

// A file (or folder) of the user root that a load passed over.
struct SkippedFile {
  std::string path;
  ContentError error;
  bool operator==(const SkippedFile&) const = default;
};

// Why a file was passed over, without its path: "failed to parse: …", "could not be
// read: …", or the rule's text.
std::string skipped_reason(const ContentError& error);

// Every map is ordered by the bytes of its key: the first entry is the one with the
// smallest id, which stands in for an unknown id.
struct ContentSet {
  std::map<std::string, Persona> personas;
  std::map<std::string, GamePreset> presets;
  // Holds exactly the ids of `personas`.
  std::map<std::string, PersonaOrigin> origins;
  // The file each persona and preset was read from, by id.
  std::map<std::string, std::string> persona_files;
  std::map<std::string, std::string> preset_files;
  // In the order they were met.
  std::vector<SkippedFile> skipped_personas;
  std::vector<SkippedFile> skipped_presets;
  bool operator==(const ContentSet&) const = default;
};

// Loads the `personas` and `presets` folders of each root in order. With more than one
// root the last is the user root.
ContentResult<ContentSet> load_content(std::span<const std::filesystem::path> roots);

// One root's personas folder into the set being built; in the user root a bad file is
// noted in `skipped_personas` instead of failing.
ContentResult<void> load_personas(ContentSet& set, const std::filesystem::path& folder,
                                  bool user_root);

// The listed paths whose name has the extension `json` (after the last dot, case-sensitive;
// ".json" alone has none), in the given order.
std::vector<std::filesystem::path> scan_json_files(std::span<const std::filesystem::path> listing);

// Exact lookups; the pointer is valid as long as the set.
ContentResult<const Persona*> find_persona(const ContentSet& set, std::string_view id);
ContentResult<const GamePreset*> find_preset(const ContentSet& set, std::string_view id);
// `bundled` for an id that the set does not hold.
PersonaOrigin persona_origin(const ContentSet& set, std::string_view id);

}  // namespace kestrelon
