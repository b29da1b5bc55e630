#include "desktop/engine_allocator.hpp"

#include <dlfcn.h>

#include <atomic>

namespace kestrelon::desktop {

namespace {

// The allocator's own setting, exported by the script engine's library: how long its
// thread goes on waking after a round that had nothing to give back (10 s by default).
constexpr const char* kIdleTimeout = "pas_scavenger_deep_sleep_timeout_in_milliseconds";

}  // namespace

bool let_engine_allocator_sleep() {
  auto* timeout_ms = static_cast<double*>(::dlsym(RTLD_DEFAULT, kIdleTimeout));
  if (timeout_ms == nullptr) return false;
  std::atomic_ref<double>(*timeout_ms).store(0.0, std::memory_order_relaxed);
  return true;
}

}  // namespace kestrelon::desktop
