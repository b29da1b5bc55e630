/*
 * Collects the paths of a folder's direct entries, in unspecified order; if stepping fails
 * part-way, those already found are returned together with the error.
 */
#include "core/list_files.hpp"

namespace kestrelon {

namespace fs = std::filesystem;

FolderListing list_files(const fs::path& folder,
                         const std::function<bool(const fs::directory_entry&)>& keep) {
  FolderListing out;
  fs::directory_iterator it(folder, out.error);
  if (out.error) return out;
  for (const fs::directory_iterator end; it != end; it.increment(out.error)) {
    if (out.error) break;
    if (!keep || keep(*it)) out.paths.push_back(it->path());
  }
  return out;
}

}  // namespace kestrelon
