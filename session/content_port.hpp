// The session's content: the folders it is loaded from (the game adapters' definitions
// too), the personas and presets loaded from them, and the saves of the user's persona
// files (session/persona_files.cpp), after each of which the content is loaded again.
//
// Thread safety: `current` is held only to copy or swap the snapshot; `persona_writes` is
// held for one persona file's write, never together with `current`.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "core/guarded.hpp"

namespace kestrelon {

struct ContentSet;  // core/content_store.hpp

using ContentSnapshot = std::shared_ptr<const ContentSet>;

struct ContentPort {
  ContentPort(std::vector<std::filesystem::path> roots, ContentSnapshot loaded)
      : roots(std::move(roots)), current(std::move(loaded)) {}

  // Built-in first, the user's last (where persona files are written).
  const std::vector<std::filesystem::path> roots;
  // A built set never changes: readers keep the snapshot they took for as long as they
  // need it, and a reload swaps in a new one whole.
  RwSlot<ContentSnapshot> current;
  // Persona saves share a temporary file name per id: they are written one at a time.
  std::mutex persona_writes;
};

}  // namespace kestrelon
