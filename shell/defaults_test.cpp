// The shell's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/provider_setup.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

TEST(ShellDefaults, DaemonBackOffAndClipLength) {
  testing::expect_defaults({
      {"daemon's first back-off, s", kHotkeyFirstBackoff.count(), 1},
      {"daemon's longest back-off, s", kHotkeyMaxBackoff.count(), 30},
      {"daemon's exit code that ends supervision", kHotkeyDaemonFinalExit, 3},
      {"shortest clip, s", kMinClipSeconds, 5},
  });
}

}  // namespace
}  // namespace kestrelon
