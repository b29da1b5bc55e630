// The integrations' fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include "integrations/games/line_regex.hpp"
#include "integrations/games/log_adapter.hpp"
#include "integrations/games/lol_adapter.hpp"
#include "integrations/obs/obs_task.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

// Both option structs are default-constructed, so the table sees what a caller who sets nothing
// gets. Durations are compared through count(), so a member that changes its unit fails here too:
// one second held as seconds would give 1, not 1'000.
TEST(IntegrationsDefaults, PollingReadsAndTheDuckingTask) {
  const LolOptions lol;
  const ObsTaskOptions obs;
  // The read limit of 1'048'576 bytes is 1024 * 1024, one mebibyte.
  testing::expect_defaults({
      {"League poll after a success, ms", lol.after_success.count(), 1'000},
      {"League poll after a failure, ms", lol.after_failure.count(), 3'000},
      {"League request, ms", lol.request_limit.count(), 2'000},
      {"log read per cycle, bytes", kMaxReadBytes, 1'048'576},
      {"log moment context, characters", kMaxContextChars, 200},
      {"OBS connect, ms", obs.limits.connect.count(), 3'000},
      {"OBS awaited message, ms", obs.limits.read.count(), 5'000},
      {"OBS pause after a failed connect, ms", obs.retry_pause.count(), 10'000},
      {"OBS restore step, ms", obs.ramp_step.count(), 60},
  });
  // Checked apart from the table because it is text.
  EXPECT_EQ(kLolDefaultUrl, "https://127.0.0.1:2999/liveclientdata");
}

}  // namespace
}  // namespace kestrelon
