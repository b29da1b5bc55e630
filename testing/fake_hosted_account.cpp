/*
 * Gives each endpoint its own ReplyScript, kept in scripts_ under method and path. The constructor
 * fills in successes; a test's later replies() reaches the same script and replaces its content,
 * so changing one endpoint leaves the others alone.
 */
#include "testing/fake_hosted_account.hpp"

#include <nlohmann/json.hpp>

namespace kestrelon::testing {

FakeHostedAccount::FakeHostedAccount() {
  const FakeReply bound = FakeReply::text(200, bound_json());
  replies("POST", "/v1/register", {bound});
  replies("POST", "/v1/email/start", {FakeReply::text(200, R"({"sent":true})")});
  replies("POST", "/v1/email/verify", {bound});
  replies("POST", "/v1/redeem", {bound});
  replies("POST", "/v1/restore-key/rotate", {FakeReply::text(200, R"({"restore_key":"rk-2"})")});
  replies("GET", "/v1/me", {FakeReply::text(200, account_json())});
  replies("GET", "/v1/devices", {FakeReply::text(200, R"({"devices":[]})")});
}

ReplyScript& FakeHostedAccount::script(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto& slot = scripts_[method + " " + path];
  // The route is registered only on first use; later calls reuse the slot's script. The handler
  // holds a plain pointer, which stays valid because slots are never removed and the script lives
  // on the heap.
  if (!slot) {
    slot = std::make_unique<ReplyScript>();
    ReplyScript* s = slot.get();
    server_.on_http(method, path, [s](const RecordedRequest&) { return s->next(); });
  }
  return *slot;
}

void FakeHostedAccount::replies(const std::string& method, const std::string& path,
                                std::vector<FakeReply> replies) {
  script(method, path).set(std::move(replies));
}

std::string FakeHostedAccount::account_json(std::string_view account_id) {
  // `email` is present as JSON null, not left out.
  return nlohmann::json{{"account_id", std::string(account_id)},
                        {"devices", 1},
                        {"hosted_ready", true},
                        {"relay", "standard"},
                        {"email", nullptr}}
      .dump();
}

std::string FakeHostedAccount::bound_json(std::string_view device_token,
                                          std::string_view restore_key) {
  // The account body is parsed again so that `entitlement` nests as an object; the dumped text
  // itself would become one quoted string.
  return nlohmann::json{{"device_id", "dev-1"},
                        {"device_token", std::string(device_token)},
                        {"restore_key", std::string(restore_key)},
                        {"entitlement", nlohmann::json::parse(account_json())}}
      .dump();
}

}  // namespace kestrelon::testing
