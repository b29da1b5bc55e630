/*
 * Drives HostedAccountClient against a local fake of the account service. Each call has two steps:
 * a builder such as status_request makes a net::Request, and one of the relay_request methods
 * sends it and reads the reply as plain JSON, a Bound or a CloudAccount. The tests compare the
 * requests the fake recorded with a table, then the decoded replies, then the ProviderError that
 * each kind of failure turns into. Replies scripted with fake.replies must be set before the call
 * that is to receive them.
 */
#include "providers/hosted_account.hpp"

#include <gtest/gtest.h>

#include "testing/fake_hosted.hpp"
#include "testing/fake_hosted_account.hpp"
#include "testing/fake_task.hpp"

namespace kestrelon {
namespace {

using testing::FakeHosted;
using testing::FakeHostedAccount;
using testing::FakeReply;
using testing::run_task;

// Written out as a literal, so a change in the wording the user sees makes the 503 case below
// fail.
const std::string kUnreachable = "Kestrelon Cloud couldn't be reached; try again in a minute";

// The three extra slashes have to be removed by the client; otherwise base_url() would differ from
// the fake's and the targets would start with more than one slash.
HostedAccountClient client_for(const FakeHostedAccount& fake) {
  return HostedAccountClient(fake.base_url() + "///",
                             {.timeout = 5s, .idle = 5s, .extra_ca_pem = {}});
}

TEST(HostedAccount, EachCallHasItsMethodPathBodyAndBearer) {
  FakeHostedAccount fake;
  auto client = client_for(fake);
  EXPECT_EQ(client.base_url(), fake.base_url());
  struct Case {
    net::Request request;
    std::string method, target, body;
    // Nothing here means that the request must carry no authorization header at all.
    std::optional<std::string> auth;
  };
  // Email verification is listed twice because its bearer depends on the optional token: none
  // without it, "Bearer tok" with it. In the last case the device id "../me?x" must stay one path
  // segment, so its slash and question mark are escaped to "..%2Fme%3Fx"; left raw they would
  // change the path and start a query.
  const std::vector<Case> cases{
      {client.register_request("Desk"), "POST", "/v1/register", R"({"device_name":"Desk"})",
       std::nullopt},
      {client.email_start_request("a@b.c"), "POST", "/v1/email/start", R"({"email":"a@b.c"})",
       std::nullopt},
      {client.email_verify_request("123", "Desk", "a@b.c", true, std::nullopt), "POST",
       "/v1/email/verify",
       R"({"code":"123","device_name":"Desk","email":"a@b.c","marketing_opt_in":true})",
       std::nullopt},
      {client.email_verify_request("1", "D", "e", false, "tok"), "POST", "/v1/email/verify",
       R"({"code":"1","device_name":"D","email":"e","marketing_opt_in":false})", "Bearer tok"},
      {client.redeem_request("Desk", "rk"), "POST", "/v1/redeem",
       R"({"device_name":"Desk","restore_key":"rk"})", std::nullopt},
      {client.rotate_restore_key_request("tok"), "POST", "/v1/restore-key/rotate", "",
       "Bearer tok"},
      {client.status_request("tok"), "GET", "/v1/me", "", "Bearer tok"},
      {client.devices_request("tok"), "GET", "/v1/devices", "", "Bearer tok"},
      {client.revoke_device_request("tok", "../me?x"), "DELETE", "/v1/devices/..%2Fme%3Fx", "",
       "Bearer tok"},
  };
  fake.replies("DELETE", "/v1/devices/..%2Fme%3Fx", {FakeReply::text(200, "{}")});
  // The calls run one after another, so the fake's list of requests has the order of the table.
  for (const auto& c : cases) {
    auto got = run_task(client.relay_request_json(c.request));
    EXPECT_TRUE(got) << c.target << ": " << got.error().text();
  }
  auto requests = fake.requests();
  // Stops the test on a mismatch, because the loop below uses one index for both lists.
  ASSERT_EQ(requests.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(requests[i].method, cases[i].method);
    EXPECT_EQ(requests[i].target, cases[i].target);
    EXPECT_EQ(requests[i].body, cases[i].body);
    EXPECT_EQ(requests[i].header("authorization"), cases[i].auth);
  }
}

TEST(HostedAccount, BoundAndAccountReplies) {
  FakeHostedAccount fake;
  auto client = client_for(fake);
  auto bound = run_task(client.relay_request_bound(client.register_request("Desk")));
  ASSERT_TRUE(bound) << bound.error().text();
  EXPECT_EQ(bound->device_token, "tok-1");
  EXPECT_EQ(bound->restore_key, "rk-1");
  EXPECT_EQ(bound->entitlement, (CloudAccount{"acct-1", 1, true, "standard", std::nullopt, false}));

  auto account = run_task(client.relay_request_account(client.status_request("tok")));
  ASSERT_TRUE(account) << account.error().text();
  EXPECT_EQ(account->account_id, "acct-1");

  // The status is 200, but entitlement is a required field of Bound, so the reply fails as
  // Protocol rather than giving an account with empty fields.
  fake.replies("POST", "/v1/redeem",
               {FakeReply::text(200, R"({"device_id":"d","device_token":"t"})")});
  auto no_entitlement = run_task(client.relay_request_bound(client.redeem_request("D", "rk")));
  ASSERT_FALSE(no_entitlement);
  EXPECT_EQ(no_entitlement.error().kind, ProviderError::Kind::Protocol);
  // Compares the start of the message, which names the field and the line, and leaves the rest
  // open.
  EXPECT_TRUE(no_entitlement.error().detail.starts_with("missing field `entitlement` at line 1"))
      << no_entitlement.error().detail;
}

TEST(HostedAccount, RefusalsAndBadBodies) {
  FakeHostedAccount fake;
  auto client = client_for(fake);
  struct Case {
    FakeReply reply;
    ProviderError want;
  };
  // The code "unauthorized" becomes a missing key, another readable refusal keeps the service's
  // own message, and a 503 whose body is not the error JSON gets the fixed sentence.
  const std::vector<Case> cases{
      {FakeHosted::error_reply(401, "unauthorized", "signed out"),
       ProviderError::missing_key("kestrelon account")},
      {FakeHosted::error_reply(429, "slow_down", "Too many requests"),
       ProviderError::status_error(429, "Too many requests")},
      {FakeReply::text(503, "<html>down</html>", "text/html"),
       ProviderError::status_error(503, kUnreachable)},
  };
  for (const auto& c : cases) {
    fake.replies("GET", "/v1/devices", {c.reply});
    auto got = run_task(client.relay_request_json(client.devices_request("tok")));
    EXPECT_EQ(got, std::unexpected(c.want)) << c.reply.chunks[0];
  }
  // An empty body is not a JSON text, so even a successful status ends in a Protocol error.
  fake.replies("GET", "/v1/devices", {FakeReply::text(200, "")});
  auto empty = run_task(client.relay_request_json(client.devices_request("tok")));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind, ProviderError::Kind::Protocol);

  // A connection that cannot be made is reported as Http, distinct from a refusal or an unreadable
  // reply. The short limits bound how long the test can wait.
  HostedAccountClient nowhere("http://127.0.0.1:1",
                              {.timeout = 2s, .idle = 2s, .extra_ca_pem = {}});
  auto down = run_task(nowhere.relay_request_json(nowhere.devices_request("tok")));
  ASSERT_FALSE(down);
  EXPECT_EQ(down.error().kind, ProviderError::Kind::Http);
}

}  // namespace
}  // namespace kestrelon
