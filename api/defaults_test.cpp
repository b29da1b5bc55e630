// The local API's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include <chrono>

#include "api/event_stream.hpp"
#include "api/routes.hpp"
#include "api/server.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(ApiDefaults, TimeLimitsCapacitiesAndIntervals) {
  const ServerLimits limits;
  testing::expect_defaults({
      {"port", kApiPort, 3847},
      {"largest body, bytes", kMaxBodyBytes, 2 * 1024 * 1024},
      {"event replay, entries", kEventReplay, 30},
      {"event lag capacity, entries", kEventCapacity, 256},
      {"event keep-alive, ms", kEventKeepAlive.count(), 15'000},
      {"server keep-alive, ms", limits.keep_alive.count(), 15'000},
      {"open connections at most", limits.max_connections, 1024},
      {"request head, ms", limits.header_time.count(), 5'000},
      {"idle between requests, ms", limits.idle_time.count(), 30'000},
      {"body, ms", limits.body_time.count(), 30'000},
      {"one write, ms", limits.write_time.count(), 30'000},
  });
  EXPECT_EQ(kKeepAliveComment, ":\n\n");
}

}  // namespace
}  // namespace kestrelon
