/*
 * Makes one logger on first use, as a clone of spdlog's default logger under its own name, and
 * returns it from then on.
 */
#include "api/session_log.hpp"

#include <spdlog/spdlog.h>

namespace kestrelon {

spdlog::logger& session_log() {
  static const std::shared_ptr<spdlog::logger> logger = [] {
    const char* name = "kestrelon_api::session";
    // register_logger throws on a name already registered, so an existing logger is reused.
    if (auto existing = spdlog::get(name)) return existing;
    auto created = spdlog::default_logger()->clone(name);
    spdlog::register_logger(created);
    return created;
  }();
  return *logger;
}

}  // namespace kestrelon
