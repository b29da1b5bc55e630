#include "core/module_log.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <spdlog/spdlog.h>

namespace kestrelon {

namespace {

std::shared_ptr<spdlog::logger> make_logger(const std::string& name) noexcept {
  try {
    if (auto existing = spdlog::get(name)) return existing;
    auto created = spdlog::default_logger()->clone(name);
    try {
      spdlog::register_logger(created);
    } catch (const spdlog::spdlog_ex&) {
      // Someone registered the name meanwhile: use theirs.
      if (auto existing = spdlog::get(name)) return existing;
    }
    return created;
  } catch (...) {
  }
  try {
    return std::make_shared<spdlog::logger>(name);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace

spdlog::logger& module_logger(std::string_view name) noexcept {
  // Ours keep every logger alive, whatever the registry drops later.
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
  // Only for an allocation failure, when nothing else can be made.
  static spdlog::logger quiet("kestrelon");
  try {
    std::lock_guard lock(mutex);
    if (auto it = loggers.find(name); it != loggers.end()) return *it->second;
    std::string key(name);
    auto made = make_logger(key);
    if (!made) return quiet;
    return *loggers.emplace(std::move(key), std::move(made)).first->second;
  } catch (...) {
    return quiet;
  }
}

}  // namespace kestrelon
