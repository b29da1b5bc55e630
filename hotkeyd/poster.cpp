/*
 * Turns key presses into POSTs and their results into status lines. ActionPoster queues presses
 * from the threads that call push and hands them in order, one at a time, to its PressHandler on a
 * thread of its own, so a slow request holds up later presses but not the caller. The handler
 * looks up the binding, drops quick repeats, reports the press, posts, and reports a failure. Its
 * mute and repeat state is used on that one thread and has no lock.
 */
#include "hotkeyd/poster.hpp"

#include "core/json.hpp"

namespace kestrelon {

namespace {

constexpr auto kRepeatGuard = std::chrono::milliseconds(250);

std::string body_of(std::vector<std::pair<std::string, json::Value>> members) {
  json::Object o;
  for (auto& [k, v] : members)
    o.set(std::move(k), std::move(v));
  return json::write(json::Value(std::move(o)), /*pretty=*/true);
}

}  // namespace

ActionRequest action_request(const BindingAction& action, bool muted) {
  if (const auto* t = std::get_if<BindingTrigger>(&action)) {
    return {"/trigger", body_of({{"event", t->event}, {"source", "hotkey"}}), "trigger"};
  }
  if (const auto* c = std::get_if<BindingCustom>(&action)) {
    return {"/trigger",
            body_of({{"context", c->context}, {"event", "custom"}, {"source", "hotkey"}}),
            "custom"};
  }
  if (const auto* s = std::get_if<BindingSayNow>(&action)) {
    return {"/trigger",
            body_of({{"context", s->context},
                     {"event", "custom"},
                     {"priority", "urgent"},
                     {"source", "hotkey"}}),
            "say_now"};
  }
  // Toggle-mute is the kind left over here. muted is the state before the press, so the request
  // asks for the opposite.
  if (muted) return {"/unmute", "{}", "unmute"};
  const auto seconds = std::get<BindingToggleMute>(action).seconds;
  return {"/mute", body_of({{"seconds", json::Value(seconds)}}), "mute"};
}

// A body of {"message":"x"} gives x; an unread body, broken JSON or a message that is not a string
// gives a text such as "http status 400".
std::string refusal_text(const HttpReply& reply) {
  if (reply.body) {
    if (auto v = json::parse(*reply.body)) {
      if (const json::Value* m = v->find("message"); m && m->is_string()) return m->as_string();
    }
  }
  return "http status " + std::to_string(reply.status);
}

PressHandler::PressHandler(PosterConfig config, PostFunction post, StatusSink status)
    : config_(std::move(config)), post_(std::move(post)), status_(std::move(status)) {}

void PressHandler::handle(const Press& press) {
  auto found = config_.bindings.find(press.id);
  if (found == config_.bindings.end()) return;
  const Binding& binding = found->second;
  if (auto last = last_fired_.find(press.id); last != last_fired_.end()) {
    // A press stamped earlier than the last one counts as no time passed and is dropped as a
    // repeat.
    const auto since = press.at > last->second ? press.at - last->second : Clock::duration{0};
    if (since < kRepeatGuard) return;
  }
  // Dropped presses do not get this far, so they do not extend the guard: of presses at 0, 200 and
  // 300 ms, the first and third fire.
  last_fired_[press.id] = press.at;
  // Taken before the flip; the new value would make action_request ask for the state already in
  // force.
  const bool was_muted = muted_;
  if (std::holds_alternative<BindingToggleMute>(binding.action)) muted_ = !muted_;
  ActionRequest request = action_request(binding.action, was_muted);
  status_(PressLine{binding.keys, request.action});
  const std::string url = config_.api_base + request.path;
  HttpHeaders headers{{"Content-Type", "application/json; charset=utf-8"}};
  if (config_.token) headers.emplace_back("Authorization", "Bearer " + *config_.token);
  auto reply = post_(url, headers, request.body);
  if (!reply) {
    status_(ErrorLine{url + ": " + reply.error()});
  } else if (reply->status < 200 || reply->status > 299) {
    status_(ErrorLine{url + ": " + refusal_text(*reply)});
  }
}

// The thread starts inside the initializer list and may enter run() at once, so the members run()
// uses must be initialized before thread_.
ActionPoster::ActionPoster(PressHandler handler)
    : handler_(std::move(handler)), thread_([this] { run(); }) {}

// Presses already queued are still handled, because run() returns only once the queue is empty;
// the join can therefore last as long as their requests.
ActionPoster::~ActionPoster() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  thread_.join();
}

void ActionPoster::push(Press press) {
  {
    std::lock_guard lock(mutex_);
    queue_.push_back(press);
  }
  wake_.notify_one();
}

void ActionPoster::run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;
    const Press press = queue_.front();
    queue_.pop_front();
    // Released during the request, so that push does not wait for the network.
    lock.unlock();
    handler_.handle(press);
    lock.lock();
  }
}

}  // namespace kestrelon
