// The release folder's desktop entry (com.fernhollow.kestrelon.desktop) names the
// folder's own program and icon by their full paths. An installed update replaces the
// folder with a package that was laid out in another folder, so at start the program
// points the entry at the folder it runs from.
//
// Blocking (file reads and writes); thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/product.hpp"

namespace kestrelon {

inline const std::string kDesktopEntryName = std::string(kProductIdentifier) + ".desktop";

// The entry with Exec, TryExec and Icon of its [Desktop Entry] group naming the program
// and the 128 px icon of `folder`; every other line as it was.
std::string desktop_entry_for_folder(std::string_view entry, const std::filesystem::path& folder);

// Rewrites `folder`'s entry when it names another folder; true when it did. A folder
// without an entry is left so.
std::expected<bool, std::string> refresh_desktop_entry(const std::filesystem::path& folder);

}  // namespace kestrelon
