/*
 * Checks in temporary folders that a lock shuts out a second take, survives a move and is freed
 * with its owner, and that other kinds of file are turned down.
 */
#include "desktop/instance_lock.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.hpp"

namespace kestrelon::desktop {
namespace {

namespace fs = std::filesystem;
using State = InstanceLock::State;

TEST(InstanceLock, OneHolderAtATimeNamedInTheFileAndFreedWithIt) {
  testing::TempDir dir;
  const fs::path path = dir / "app.lock";
  std::optional<InstanceLock> first = InstanceLock::take(path);
  EXPECT_EQ(first->state(), State::held);
  EXPECT_EQ(instance_lock_holder(path), static_cast<long>(::getpid()));
  // A second open of the file competes as another process would.
  EXPECT_EQ(InstanceLock::take(path).state(), State::taken);
  InstanceLock moved = std::move(*first);
  // Destroys the moved-from object, which must not close the descriptor that now belongs to
  // `moved`.
  first.reset();
  EXPECT_EQ(InstanceLock::take(path).state(), State::taken);
  // Assigning an empty lock closes the held descriptor, so the next take succeeds.
  moved = InstanceLock();
  EXPECT_EQ(InstanceLock::take(path).state(), State::held);
}

TEST(InstanceLock, OnlyARegularFileServesAsTheLock) {
  testing::TempDir dir;
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  testing::write_file(dir / "target", "");
  fs::create_symlink(dir / "target", dir / "link");
  fs::create_directory(dir / "folder");
  for (const char* name : {"fifo", "link", "folder"}) {
    EXPECT_EQ(InstanceLock::take(dir / name).state(), State::unavailable) << name;
    EXPECT_EQ(instance_lock_holder(dir / name), std::nullopt) << name;
  }
  // Had the link been followed, take() would have written a pid here.
  EXPECT_EQ(testing::read_file(dir / "target"), "");
  // O_CREAT makes the file but not its parent folder.
  EXPECT_EQ(InstanceLock::take(dir / "missing" / "app.lock").state(), State::unavailable);
}

}  // namespace
}  // namespace kestrelon::desktop
