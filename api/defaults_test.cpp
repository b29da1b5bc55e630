// The local API's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include <chrono>

#include "api/event_stream.hpp"
#include "api/routes.hpp"
#include "api/server.hpp"

namespace kestrelon {
namespace {

using namespace std::chrono_literals;

TEST(ApiDefaults, TimeLimitsCapacitiesAndIntervals) {
  const ServerLimits limits;
  struct Row {
    const char* name;
    long long value;
    long long expected;
  };
  const Row rows[] = {
      {"port", kApiPort, 3847},
      {"largest body, bytes", static_cast<long long>(kMaxBodyBytes), 2 * 1024 * 1024},
      {"event replay, entries", static_cast<long long>(kEventReplay), 30},
      {"event lag capacity, entries", static_cast<long long>(kEventCapacity), 256},
      {"event keep-alive, ms", kEventKeepAlive.count(), 15'000},
      {"server keep-alive, ms", limits.keep_alive.count(), 15'000},
      {"open connections at most", static_cast<long long>(limits.max_connections), 256},
      {"request head, ms", limits.header_time.count(), 10'000},
      {"idle between requests, ms", limits.idle_time.count(), 30'000},
      {"body, ms", limits.body_time.count(), 30'000},
      {"one write, ms", limits.write_time.count(), 30'000},
  };
  for (const Row& r : rows)
    EXPECT_EQ(r.value, r.expected) << r.name;
  EXPECT_EQ(kKeepAliveComment, ":\n\n");
}

}  // namespace
}  // namespace kestrelon
