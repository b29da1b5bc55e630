// The private desktop that this folder's integration tests share: one X server, session
// bus and keyring for the whole test program, started on first use and pointed at by
// this process's environment.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

#include "testing/desktop_session.hpp"

namespace kestrelon::desktop {

inline testing::DesktopSession& test_desktop() {
  static std::unique_ptr<testing::DesktopSession> session = [] {
    auto started = testing::DesktopSession::start({.keyring = true});
    if (!started) {
      ADD_FAILURE() << "no test desktop: " << started.error();
      std::abort();
    }
    (*started)->apply();
    return std::move(*started);
  }();
  return *session;
}

}  // namespace kestrelon::desktop
