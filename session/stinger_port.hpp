// The session's stingers: the library of loaded sets the lines pick from, the folder the
// sets are stored in, and the sets being rendered (session/stingers). The main loop loads
// the current setup's set on the `reload_stingers` flag.
//
// Thread safety: the library has its own lock (audio/stingers.hpp); `root` and `renders`
// each have theirs, held only for a copy or a short update and never together with
// another of the three.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "audio/stingers.hpp"
#include "core/clock.hpp"
#include "core/guarded.hpp"

namespace kestrelon {

struct StingerPort {
  // The clock tells the stingers' idle times; it must outlive the library.
  explicit StingerPort(const Clock& clock) : library(std::make_shared<StingerLibrary>(clock)) {}

  // Shared with the blocking jobs that load into it.
  const std::shared_ptr<StingerLibrary> library;
  // The stinger library folder, in stinger_root_form; none: stingers are off.
  RwSlot<std::optional<std::filesystem::path>> root;
  // The key texts of the sets being rendered: one render per set at a time.
  Guarded<std::set<std::string>> renders;
};

}  // namespace kestrelon
