// The daemon's fixed numbers in one table, so that a changed default cannot pass
// unnoticed.
#include <gtest/gtest.h>

#include "hotkeyd/command_line.hpp"
#include "hotkeyd/http_post.hpp"

namespace kestrelon {
namespace {

TEST(HotkeydDefaults, RequestLimitAndTheApiAddress) {
  EXPECT_EQ(HttpPostOptions{}.limit.count(), 3'000) << "one post, ms";
  EXPECT_EQ(HotkeydOptions{}.api, "http://127.0.0.1:3847");
}

}  // namespace
}  // namespace kestrelon
