// Turns the presses that the keyboard hook queued into requests on the local API, in the
// order the keys were pressed, on a thread of its own so that a slow request never holds
// up the hook or changes how later keys are read.
//
// For each press: a press of the same binding less than 250 ms after its last accepted
// press is dropped (the time is the key's, taken by the hook); otherwise the press line
// is written, the request is posted and a failed request becomes an error line. A
// toggle_mute binding posts /mute and /unmute in turn, one flag for all such bindings,
// flipped whatever the outcome. Nothing is retried.
//
// Thread safety: push() may be called from any thread; the handler's state belongs to
// the posting thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/product.hpp"
#include "hotkeyd/http_post.hpp"
#include "hotkeyd/key_tables.hpp"

namespace kestrelon {

using Clock = std::chrono::steady_clock;

struct Press {
  BindingId id = 0;
  Clock::time_point at;  // when the key went down
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;
using PostFunction = std::function<std::expected<HttpReply, std::string>(
    const std::string& url, const HttpHeaders& headers, const std::string& body)>;

struct PosterConfig {
  std::string api_base = local_api_url();
  std::optional<std::string> token;
  BindingTable bindings;
};

// The request a press sends: path, body and the action named in the press line.
struct ActionRequest {
  std::string path;
  std::string body;
  std::string action;
};

// The request for a binding's action; `muted` is the toggle's flag before this press.
ActionRequest action_request(const BindingAction& action, bool muted);

// The text of an error line for a reply outside 200-299: the reply's `message` when its
// body is a JSON object holding one as a string, else "http status {}".
std::string refusal_text(const HttpReply& reply);

// The rules for one press at a time; used by the posting thread.
class PressHandler {
 public:
  PressHandler(PosterConfig config, PostFunction post, StatusSink status);
  void handle(const Press& press);

 private:
  PosterConfig config_;
  PostFunction post_;
  StatusSink status_;
  std::unordered_map<BindingId, Clock::time_point> last_fired_;
  bool muted_ = false;
};

class ActionPoster {
 public:
  explicit ActionPoster(PressHandler handler);
  // Handles what is still queued, then joins the thread.
  ~ActionPoster();
  ActionPoster(const ActionPoster&) = delete;
  ActionPoster& operator=(const ActionPoster&) = delete;

  // Queues a press; never blocks for long and never fails.
  void push(Press press);

 private:
  void run();

  PressHandler handler_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Press> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace kestrelon
