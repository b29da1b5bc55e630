// The runtime of the supervisor's tests: one thread running an io_context, a recording
// clock for the back-off, and the state under test, whose supervisors are all ended
// before the runtime goes.
//
// Not thread-safe; the test's thread drives it.
#pragma once

#include <memory>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "testing/eventually.hpp"
#include "testing/recording_clock.hpp"

namespace kestrelon::testing {

class SupervisorRuntime : public ::testing::Test {
 protected:
  SupervisorRuntime() : work_(boost::asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~SupervisorRuntime() override {
    finish();
    work_.reset();
    io_.stop();
    thread_.join();
  }

  // Ends every supervisor of the state. A fixture whose event handlers use its own
  // members calls it from its destructor, before those members go.
  void finish() {
    if (state_) {
      stop_hotkeyd(*state_);
      clock_.allow(100);
      // A sleep that began just now may not wait on the clock yet: move it until all end.
      EXPECT_TRUE(eventually([&] {
        clock_.advance(std::chrono::hours(1));
        return hotkey_supervisors(*state_) == 0;
      }));
      state_.reset();
    }
  }

  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  RecordingClock clock_;
  std::shared_ptr<HotkeyState> state_;

 private:
  std::thread thread_;
};

}  // namespace kestrelon::testing
