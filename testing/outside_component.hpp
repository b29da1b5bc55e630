// A test that needs an outside component (a program, a built page, a release build) which
// is missing: outside CI it skips and says why; under CI (CI=true) it fails, so that a
// machine without the component cannot pass unseen.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace kestrelon::testing {

inline bool under_ci() {
  const char* ci = std::getenv("CI");
  return ci != nullptr && std::string_view(ci) == "true";
}

}  // namespace kestrelon::testing

// Ends the test: a skip outside CI, a failure under CI.
#define KESTRELON_MISSING_COMPONENT(why)    \
  do {                                      \
    if (::kestrelon::testing::under_ci()) { \
      FAIL() << "under CI: " << (why);      \
    } else {                                \
      GTEST_SKIP() << (why);                \
    }                                       \
  } while (false)
