/*
 * Passes pthread a cut copy, which supplies the terminating zero it needs.
 */
#include "core/thread_name.hpp"

#include <pthread.h>

#include <string>

namespace kestrelon {

void set_thread_name(std::string_view name) {
  const std::string cut(name.substr(0, 15));
  pthread_setname_np(pthread_self(), cut.c_str());
}

}  // namespace kestrelon
