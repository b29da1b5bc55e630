// One running program per user even where the session bus cannot say so (no bus, or
// the two starts on different buses): a lock on a file in the user's private runtime
// folder (else in the data folder), held for as long as the program runs and given up
// by the system when it ends, however it ends. The file names the holder's pid for the
// messages of a start that finds it taken.
//
// Not thread-safe; made and dropped on the main thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace kestrelon::desktop {

class InstanceLock {
 public:
  enum class State {
    held,        // this process holds it
    taken,       // another process holds it
    unavailable  // no folder for it, or the file cannot be opened: the bus alone decides
  };

  // Tries once, without waiting.
  static InstanceLock take(const std::filesystem::path& path);
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept;
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  State state() const { return state_; }

 private:
  State state_ = State::unavailable;
  int fd_ = -1;
};

// Where the lock of the program with that application id lies: in the private runtime
// folder, else in the data folder; absent without either.
std::optional<std::filesystem::path> instance_lock_path(std::string_view app_id);

// The pid that the lock's holder wrote into it, when the file names one.
std::optional<long> instance_lock_holder(const std::filesystem::path& path);

}  // namespace kestrelon::desktop
