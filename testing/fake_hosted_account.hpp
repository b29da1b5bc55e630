// A loopback stand-in for the hosted service's account and device calls. Each endpoint
// answers from a reply script set per test (a sensible success until then); every
// request is recorded by the underlying FakeServer.
//
// Thread safety: script before the client starts; records may be read from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

class FakeHostedAccount {
 public:
  FakeHostedAccount();

  std::string base_url() const { return server_.base_url(); }
  FakeServer& server() { return server_; }
  std::vector<RecordedRequest> requests() const { return server_.requests(); }

  // Replies for one endpoint, handed out in order (the last repeats). `path` is as the
  // client sends it, so a device id appears percent-encoded.
  void replies(const std::string& method, const std::string& path, std::vector<FakeReply> replies);

  // Bodies of the service.
  static std::string account_json(std::string_view account_id = "acct-1");
  static std::string bound_json(std::string_view device_token = "tok-1",
                                std::string_view restore_key = "rk-1");

 private:
  ReplyScript& script(const std::string& method, const std::string& path);

  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<ReplyScript>> scripts_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
