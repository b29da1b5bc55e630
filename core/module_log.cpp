#include "core/module_log.hpp"

#include <memory>
#include <mutex>

#include <spdlog/spdlog.h>

namespace kestrelon {

spdlog::logger& module_logger(const char* name) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  if (auto existing = spdlog::get(name)) return *existing;
  auto created = spdlog::default_logger()->clone(name);
  spdlog::register_logger(created);
  return *created;
}

}  // namespace kestrelon
