// The director's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include <chrono>

#include "core/director.hpp"
#include "core/prompt.hpp"
#include "testing/defaults_table.hpp"

namespace kestrelon {
namespace {

TEST(CoreDefaults, DirectorPacingAndCapacities) {
  const Director d;
  using ms = std::chrono::milliseconds;
  testing::expect_defaults({
      {"gap after a line, ms", std::chrono::duration_cast<ms>(d.base_gap).count(), 4'000},
      {"age of expiry, ms", std::chrono::duration_cast<ms>(d.max_age).count(), 12'000},
      {"moments in a batch at most", d.max_batch, 3},
      {"recent event ids kept", d.max_recent_ids, 10},
      {"recent lines kept", d.max_recent_lines, 5},
      {"words in a line at most", PromptOptions{}.word_limit, 30},
  });
  EXPECT_EQ(d.dial, 1.0f);
}

}  // namespace
}  // namespace kestrelon
