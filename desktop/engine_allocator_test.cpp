// The web engine this program is built with still has the allocator's setting that the
// program and its page's process change, and the change takes.
#include "desktop/engine_allocator.hpp"

#include <dlfcn.h>

#include <gtest/gtest.h>

namespace kestrelon::desktop {
namespace {

TEST(EngineAllocator, TheEnginesThreadIsLetSleepOnceItHasNothingToDo) {
  ASSERT_TRUE(let_engine_allocator_sleep())
      << "the script engine loaded here no longer exports the allocator's idle timeout";
  const auto* timeout_ms = static_cast<const double*>(
      ::dlsym(RTLD_DEFAULT, "pas_scavenger_deep_sleep_timeout_in_milliseconds"));
  ASSERT_NE(timeout_ms, nullptr);
  EXPECT_EQ(*timeout_ms, 0.0);
}

}  // namespace
}  // namespace kestrelon::desktop
