// One folder's entries, filtered: the content roots, the adapter definitions and the
// stinger folders are all read this way, so a folder that is missing, unreadable or that
// breaks off part-way is met the same everywhere.
//
// Blocking; thread-safe (it keeps no state).
#pragma once

#include <filesystem>
#include <functional>
#include <system_error>
#include <vector>

namespace kestrelon {

struct FolderListing {
  // The entries kept, in the order the system lists them (not sorted).
  std::vector<std::filesystem::path> paths;
  // Set when the folder could not be opened (paths is then empty) or the listing broke
  // off part-way (paths holds what came before).
  std::error_code error;
};

// The entries of `folder` itself (not of its subfolders) for which `keep` holds; an empty
// `keep` keeps every entry. `keep` sees each entry once.
FolderListing list_files(
    const std::filesystem::path& folder,
    const std::function<bool(const std::filesystem::directory_entry&)>& keep = {});

}  // namespace kestrelon
