// Sets or removes an environment variable for the life of the object and puts the old
// value back afterwards. Tests only; not thread-safe (nothing may read the environment
// on another thread meanwhile).
#pragma once

#include <stdlib.h>

#include <optional>
#include <string>
#include <utility>

namespace kestrelon::testing {

class ScopedEnv {
 public:
  // A null value removes the variable.
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace kestrelon::testing
