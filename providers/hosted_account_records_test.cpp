/*
 * Checks both directions of the account records: JSON text read into CloudAccount and Bound, and a
 * CloudStatus written out as one exact string. The account read inside the Bound reply is used
 * again in the last status, so that step depends on the earlier one.
 */
#include "providers/hosted_account_records.hpp"

#include <gtest/gtest.h>

namespace kestrelon {
namespace {

TEST(HostedAccountRecords, ReadersAndTheStatusWriter) {
  // The unknown key "other" is passed over, and the two absent keys leave email empty and
  // email_required false.
  auto bare = read_cloud_account(
      R"({"account_id":"a","devices":2,"hosted_ready":false,"relay":"r","other":[1]})");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, (CloudAccount{"a", 2, false, "r", std::nullopt, false}));
  // One input for each refusal: hosted_ready left out, a negative count for an unsigned field, and
  // account_id given twice.
  for (auto bad :
       {R"({"account_id":"a","devices":2,"relay":"r"})",
        R"({"account_id":"a","devices":-1,"hosted_ready":true,"relay":"r"})",
        R"({"account_id":"a","account_id":"b","devices":1,"hosted_ready":true,"relay":"r"})"}) {
    EXPECT_FALSE(read_cloud_account(bad)) << bad;
  }
  auto bound =
      read_bound(R"({"device_id":"d","device_token":"t","restore_key":null,"entitlement":)"
                 R"({"account_id":"a","devices":1,"hosted_ready":true,"relay":"r","email":"e@x",)"
                 R"("email_required":true}})");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->restore_key, std::nullopt);
  EXPECT_EQ(bound->entitlement.email, "e@x");
  EXPECT_TRUE(bound->entitlement.email_required);

  EXPECT_EQ(serialize_cloud_status(CloudStatus{"https://r", false, std::nullopt, std::nullopt,
                                               std::nullopt, "locked"}),
            R"({"relay":"https://r","linked":false,"restore_key":null,"entitlement":null,)"
            R"("error":null,"keyring":"locked"})");
  // The nested account is written in full, with its own keys in its own declaration order.
  EXPECT_EQ(serialize_cloud_status(
                CloudStatus{"https://r", true, "rk", bound->entitlement, "later", "open"}),
            R"({"relay":"https://r","linked":true,"restore_key":"rk","entitlement":)"
            R"({"account_id":"a","devices":1,"hosted_ready":true,"relay":"r","email":"e@x",)"
            R"("email_required":true},"error":"later","keyring":"open"})");
}

}  // namespace
}  // namespace kestrelon
