// The one way the program writes a file: the bytes go to a temporary name in the target's
// folder, created with the file's final mode (a secret is never readable by others, not
// even for an instant), are flushed to the disk, and the temporary file is renamed over
// the target, after which the folder itself is flushed so that the rename survives a
// crash. A reader sees the old file or the new one, never a torn one.
//
// Blocking: call it from the blocking pool or a thread of our own, never from a runtime
// thread. Thread-safe; writers of different targets never meet, and two writers of one
// target each use their own temporary name (the last rename wins).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrelon {

inline constexpr mode_t kFileModePublic = 0644;
inline constexpr mode_t kFileModePrivate = 0600;

// Writes `bytes` as the whole new content of `path`. The error says which step failed and
// the operating system's text, e.g. "cannot create settings.json.tmp.4242.1: Permission
// denied"; on failure the target is untouched and no temporary file is left.
std::expected<void, std::string> write_file_durable(const std::filesystem::path& path,
                                                    std::string_view bytes,
                                                    mode_t mode = kFileModePublic);

// A file written in pieces (a long recording) that appears under its name only when
// commit() succeeds; dropped without commit(), its temporary file is removed.
class DurableFile {
 public:
  static std::expected<DurableFile, std::string> create(const std::filesystem::path& path,
                                                        mode_t mode = kFileModePublic);
  DurableFile(DurableFile&& other) noexcept;
  DurableFile& operator=(DurableFile&& other) noexcept;
  DurableFile(const DurableFile&) = delete;
  DurableFile& operator=(const DurableFile&) = delete;
  ~DurableFile();

  std::expected<void, std::string> write(std::string_view bytes);
  // Flushes, renames over the target and flushes the folder. Once only.
  std::expected<void, std::string> commit();

  const std::filesystem::path& temporary_path() const { return tmp_; }

 private:
  DurableFile(std::filesystem::path target, std::filesystem::path tmp, int fd);
  void abandon() noexcept;

  std::filesystem::path target_;
  std::filesystem::path tmp_;
  int fd_ = -1;
};

// The mark of a temporary file of this process, ".tmp.<pid>.<n>", a new one at each call:
// a writer that names its own temporary files with it (the clip export) has them cleared
// by remove_stale_temporaries like the durable writer's.
std::string temporary_mark();

// Removes from `folder`, and from its sub-folders down to `depth` levels, the temporary
// files that a killed process left before its rename: files whose name holds a mark of
// temporary_mark() (at its end or before a further extension) of a process that is no
// longer running. Links are not followed; the mark of a running process is kept. Returns
// how many files went. Blocking.
std::size_t remove_stale_temporaries(const std::filesystem::path& folder, int depth);

// Flushes a folder's entries (after a rename or a removal inside it) to the disk.
std::expected<void, std::string> sync_folder(const std::filesystem::path& folder);

}  // namespace kestrelon
