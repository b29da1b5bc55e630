/*
 * Lowers chosen OBS inputs while a line plays and puts their levels back afterwards. Commands go
 * through a locked inbox to a single coroutine, which alone uses the connection, the saved levels
 * and the deadlines; outward it shares a guarded status. Each pass of its loop takes a message
 * first, then a due restore, then a due reconnect, and otherwise sleeps until woken. A duck that
 * could not be undone stays marked, so that a later connection sets the levels back before new
 * ones are read. Closing the inbox ends the task after a last restore.
 */
#include "integrations/obs/obs_task.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "core/guarded.hpp"
#include "core/module_log.hpp"
#include "core/task_handle.hpp"
#include "core/wake.hpp"
#include "session/session.hpp"

namespace kestrelon {

namespace asio = boost::asio;
using Steady = std::chrono::steady_clock;

namespace {

spdlog::logger& log() {
  static spdlog::logger& logger = module_logger("kestrelon_integrations::obs");
  return logger;
}

// Waits with this token hand back the error code instead of throwing, so a cancelled one does not
// end the coroutine.
constexpr auto kUse = asio::as_tuple(asio::use_awaitable);

// The longest hold the clock is asked for; larger settings wait this long.
constexpr std::chrono::milliseconds kLongestHold = std::chrono::hours(24 * 365 * 10);

template <class T>
using Answer = std::expected<T, std::string>;

// A one-shot answer from the task to a waiting command.
template <class T>
struct Reply {
  // Room for one answer lets it arrive before the command starts to wait; while it is unread,
  // try_send drops a second one.
  explicit Reply(const asio::any_io_executor& executor) : channel(executor, 1) {}
  void answer(Answer<T> value) { channel.try_send(boost::system::error_code{}, std::move(value)); }
  asio::experimental::concurrent_channel<void(boost::system::error_code, Answer<T>)> channel;
};

// The reply is shared because the waiting command may give up and go before the task answers.
struct ListInputs {
  std::shared_ptr<Reply<std::vector<ObsInput>>> reply;
};
struct TestConnection {
  std::shared_ptr<Reply<std::string>> reply;
};
using TaskMsg =
    std::variant<ObsLineStarted, ObsLineEnded, ObsNewSettings, ListInputs, TestConnection>;

// The task's unbounded inbox. Closed when the link goes (or the task ends); the task
// still handles what was queued before.
class Inbox {
 public:
  explicit Inbox(const asio::any_io_executor& executor) : wake(executor) {}

  // The lock is released before the wake, so the woken task does not run into it. False means that
  // the message was not taken and no answer will come.
  bool push(TaskMsg msg) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(msg));
    }
    wake.notify();
    return true;
  }
  // The wake matters here as well: a task asleep on an empty queue would not notice the closing.
  void close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    wake.notify();
  }
  std::optional<TaskMsg> pop() {
    std::lock_guard lock(mutex_);
    if (queue_.empty()) return std::nullopt;
    TaskMsg msg = std::move(queue_.front());
    queue_.pop_front();
    return msg;
  }
  bool closed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  // Closes the inbox and takes what is still queued.
  std::deque<TaskMsg> close_and_take() {
    // Closing and taking happen under one lock, so no message can slip in between and stay
    // unanswered.
    std::lock_guard lock(mutex_);
    closed_ = true;
    return std::exchange(queue_, {});
  }

  WakeNotify wake;

 private:
  mutable std::mutex mutex_;
  std::deque<TaskMsg> queue_;
  bool closed_ = false;
};

using SharedStatus = std::shared_ptr<Guarded<ObsStatus>>;

// The password belongs to the endpoint, so a change of the password alone also leads to a new
// connection.
bool same_endpoint(const ObsSettings& a, const std::optional<std::string>& pa, const ObsSettings& b,
                   const std::optional<std::string>& pb) {
  return a.host == b.host && a.port == b.port && pa == pb;
}

// The result lies between 0 and 100 dB. The negated comparison is what catches NaN, which a plain
// "less than 0" would let through.
float duck_depth(const ObsSettings& s) {
  // A negative depth would raise the inputs; NaN counts as no duck.
  if (!(s.duck_db >= 0.0f)) return 0.0f;
  return std::min(s.duck_db, 100.0f);
}

// The comparison is made unsigned, before the cast, because a huge hold_ms would turn negative as
// a signed number.
std::chrono::milliseconds hold_of(const ObsSettings& s) {
  return s.hold_ms > static_cast<std::uint64_t>(kLongestHold.count())
             ? kLongestHold
             : std::chrono::milliseconds(static_cast<std::int64_t>(s.hold_ms));
}

// Three fields carry the state: slot_ is the open connection or null, ducked_ says that a duck is
// in force, and unrestored_ says that the levels in saved_ are still owed to OBS. They need no
// lock, because only the coroutine behind run() touches them.
class ObsTask {
 public:
  ObsTask(std::shared_ptr<Inbox> inbox, SharedStatus status, ObsSettings settings,
          std::optional<std::string> password, ObsTaskOptions options)
      : inbox_(std::move(inbox)),
        status_(std::move(status)),
        settings_(std::move(settings)),
        password_(std::move(password)),
        options_(options) {}

  asio::awaitable<void> run() {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor);
    try {
      for (;;) {
        // Messages go ahead of due deadlines, so a line that has just started can still cancel a
        // restore that is due at the same moment.
        if (std::optional<TaskMsg> msg = inbox_->pop()) {
          co_await handle(std::move(*msg));
          continue;
        }
        if (restore_at_ && Steady::now() >= *restore_at_) {
          restore_at_.reset();
          co_await restore();
          continue;
        }
        // Checked only after pop found nothing, so closing does not jump ahead of queued messages.
        // A hold still running is cut short, as final_restore takes over.
        if (inbox_->closed()) break;
        plan_reconnect();
        if (reconnect_at_ && Steady::now() >= *reconnect_at_) {
          co_await reconnect();
          continue;
        }
        if (std::optional<Steady::time_point> at = next_timer()) {
          timer.expires_at(*at);
          // The handler has its own share of the inbox because it may run after the task is gone.
          // A cancelled wait brings an error and wakes nobody.
          timer.async_wait([inbox = inbox_](const boost::system::error_code& ec) {
            if (!ec) inbox->wake.notify();
          });
        }
        co_await inbox_->wake.wait();
        // A message may have ended the wait before the timer did; the next pass sets the timer
        // afresh from next_timer.
        timer.cancel();
      }
      co_await final_restore();
    } catch (const std::exception& e) {
      log().error("obs task failed error={}", e.what());
    }
    // Reached after an exception too, so commands still queued are answered at once instead of
    // running into their time limit.
    for (TaskMsg& left : inbox_->close_and_take())
      refuse(left);
  }

 private:
  // ---- messages

  asio::awaitable<void> handle(TaskMsg msg) {
    if (std::holds_alternative<ObsLineStarted>(msg)) {
      co_await duck();
    } else if (std::holds_alternative<ObsLineEnded>(msg)) {
      co_await line_ended();
    } else if (auto* configure = std::get_if<ObsNewSettings>(&msg)) {
      co_await apply_settings(std::move(*configure));
    } else if (auto* list = std::get_if<ListInputs>(&msg)) {
      list->reply->answer(co_await list_inputs());
    } else if (auto* test = std::get_if<TestConnection>(&msg)) {
      test->reply->answer(co_await test_connection());
    }
  }

  // Only these two kinds have someone waiting; the others are dropped without notice.
  static void refuse(TaskMsg& msg) {
    if (auto* list = std::get_if<ListInputs>(&msg)) {
      list->reply->answer(std::unexpected(std::string("obs task gone")));
    } else if (auto* test = std::get_if<TestConnection>(&msg)) {
      test->reply->answer(std::unexpected(std::string("obs task gone")));
    }
  }

  asio::awaitable<void> duck() {
    // Comes before the early return: a line that starts within the hold finds ducked_ still set,
    // keeps the inputs down and only cancels the planned restore.
    restore_at_.reset();
    if (!settings_.enabled || settings_.inputs.empty() || ducked_) co_return;
    // A connection that is still open may have died since its last request; the duck
    // learns that from its first request and then tries once more on a new connection.
    const bool had_connection = slot_ != nullptr;
    // After a failed connect, lines within the pause give up at once, so they do not each wait for
    // another attempt.
    if (!slot_ && retry_until_ && Steady::now() < *retry_until_) co_return;
    if (auto connected = co_await connect(); !connected) {
      retry_until_ = Steady::now() + options_.retry_pause;
      co_return;
    }
    if (!slot_) co_return;
    const bool kept = co_await duck_inputs();
    // kept is also true when OBS merely refused a request, which a new connection would not cure.
    // A connection opened just above is not tried a second time either.
    if (kept || !had_connection) co_return;
    // The lost connection has been dropped, so this opens a new one and first sets back inputs
    // that were already lowered.
    if (auto connected = co_await connect(); !connected) {
      retry_until_ = Steady::now() + options_.retry_pause;
      co_return;
    }
    if (slot_) co_await duck_inputs();
  }

  // Saves and lowers each input once; false when the connection was lost on the way.
  asio::awaitable<bool> duck_inputs() {
    if (unrestored_) {
      // Levels read now would be the lowered ones.
      if (auto r = co_await restore_saved(std::nullopt); !r) co_return false;
    }
    // Cleared only now, since until the restore above succeeds these are the only record of the
    // original levels.
    saved_.clear();
    const float depth = duck_depth(settings_);
    // An input named twice is saved and lowered only at its first place: a second pass
    // would save the level the first one had just lowered.
    std::set<std::string_view> seen;
    for (const std::string& name : settings_.inputs) {
      // The views in seen point into settings_.inputs, which stays as it is because this same
      // coroutine is the one that applies new settings.
      if (!seen.insert(name).second) continue;
      json::Object data;
      data.set("inputName", name);
      auto level = co_await slot_->request("GetInputVolume", json::Value(std::move(data)));
      if (!level) {
        log().warn("obs duck skip input={} error={}", name, level.error().text);
        if (level.error().connection_lost) {
          abandon_duck(level.error().text);
          co_return false;
        }
        // A refused input gets no entry in saved_, so the restore leaves it alone while the others
        // are still lowered.
        continue;
      }
      const json::Value* db = level->find("inputVolumeDb");
      // An answer without a numeric level counts as 0 dB, which is then also the level set at the
      // restore.
      const float saved = db && db->is_number() ? static_cast<float>(db->as_number()) : 0.0f;
      // Recorded before the request that lowers it: if the connection breaks during that request,
      // OBS may have applied it already. With -4 saved and a depth of 12, -16 is sent.
      saved_[name] = saved;
      auto set = co_await set_volume(name, saved - depth);
      if (!set) {
        abandon_duck(set.error().text);
        co_return !set.error().connection_lost;
      }
    }
    // Set even if each input was skipped; the restore then has nothing to send.
    ducked_ = true;
    status_->with([](ObsStatus& s) { s.ducked = true; });
    co_return true;
  }

  // A duck that failed part-way: the inputs lowered so far stay to be brought back.
  void abandon_duck(const std::string& error) {
    drop(error);
    // With nothing saved no level is owed, and plan_reconnect stays idle.
    unrestored_ = !saved_.empty();
  }

  asio::awaitable<void> line_ended() {
    if (!ducked_) co_return;
    // A second end while the hold is running does not start it again but restores at once.
    if (restore_at_) {
      restore_at_.reset();
      co_await restore();
      co_return;
    }
    // A closed inbox skips the hold, because the task is about to end.
    if (settings_.hold_ms == 0 || inbox_->closed()) {
      co_await restore();
      co_return;
    }
    const auto now = Steady::now();
    const auto hold = hold_of(settings_);
    // Compares with the room left on the clock first, since the sum could overflow; a hold that
    // does not fit runs to the latest time point.
    restore_at_ = Steady::time_point::max() - now > hold ? now + hold : Steady::time_point::max();
  }

  asio::awaitable<void> restore() {
    ducked_ = false;
    // Without a connection the levels are only marked as owed, and the next pass of the loop plans
    // a reconnect for them.
    if (!slot_) {
      unrestored_ = !saved_.empty();
      status_->with([](ObsStatus& s) { s.ducked = false; });
      co_return;
    }
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer pause(executor);
    const float depth = duck_depth(settings_);
    std::optional<std::string> last_error;
    bool lost = false;
    for (int k = 1; k <= 3; ++k) {
      // The share of the depth still held back: 2/3, 1/3, then 0. For a saved level of -4 and a
      // depth of 12 the steps are about -12, -8 and -4, so the ramp ends on the saved level even
      // if the depth setting changed meanwhile.
      const float left = 1.0f - static_cast<float>(k) / 3.0f;
      for (const auto& [name, level] : saved_) {
        // A lost connection stops further requests, while a refused input does not keep the others
        // from being raised.
        if (!slot_ || lost) break;
        auto set = co_await set_volume(name, level - left * depth);
        if (!set) {
          last_error = set.error().text;
          lost = lost || set.error().connection_lost;
        }
      }
      if (k < 3) {
        pause.expires_after(options_.ramp_step);
        co_await pause.async_wait(kUse);
      }
    }
    // The connection is closed after the ramp, not at the first error, so that the remaining
    // inputs still get their levels.
    if (last_error) drop(*last_error);
    // An input OBS refused (removed meanwhile) is not tried again; a lost connection
    // leaves every saved level to be set again on the next connect.
    unrestored_ = lost;
    status_->with([](ObsStatus& s) { s.ducked = false; });
  }

  // Sets the saved levels of a duck that was never undone, in one step.
  asio::awaitable<std::expected<void, std::string>> restore_saved(
      std::optional<Steady::time_point> until) {
    for (const auto& [name, level] : saved_) {
      if (!slot_) break;
      // Only the task's end passes a deadline; the other callers rely on the connection's own
      // limits.
      auto set =
          until ? co_await set_volume_until(name, level, *until) : co_await set_volume(name, level);
      // Returns with unrestored_ as it was and saved_ intact, so the next connection sets each
      // level again; one that had already gone back is merely set to the same value.
      if (!set && set.error().connection_lost) {
        drop(set.error().text);
        co_return std::unexpected(std::move(set.error().text));
      }
      if (!set) log().warn("obs restore skip input={} error={}", name, set.error().text);
    }
    unrestored_ = false;
    co_return std::expected<void, std::string>{};
  }

  asio::awaitable<void> apply_settings(ObsNewSettings next) {
    if (!same_endpoint(settings_, password_, next.settings, next.password)) {
      if (slot_) {
        // The inputs this connection lowered go back before it is closed.
        if (ducked_ || unrestored_) {
          restore_at_.reset();
          ducked_ = false;
          status_->with([](ObsStatus& s) { s.ducked = false; });
          // A failed restore_saved does not set the mark itself, and after an ordinary duck it is
          // false, so it has to be set here.
          if (auto r = co_await restore_saved(std::nullopt); !r) unrestored_ = true;
        }
        slot_.reset();
      }
      status_->with([](ObsStatus& s) { s.connected = false; });
    }
    settings_ = std::move(next.settings);
    password_ = std::move(next.password);
    // The new settings may have cured the failed connect, so the next line may try at once.
    retry_until_.reset();
  }

  asio::awaitable<Answer<std::string>> test_connection() {
    // connect returns at once while a connection is open, so it is closed first to make the test
    // use the current address and password.
    slot_.reset();
    if (auto connected = co_await connect(); !connected)
      co_return std::unexpected(connected.error());
    co_return status_->with([](const ObsStatus& s) { return s.obs_version.value_or(""); });
  }

  asio::awaitable<Answer<std::vector<ObsInput>>> list_inputs() {
    if (auto connected = co_await connect(); !connected)
      co_return std::unexpected(connected.error());
    if (!slot_) co_return std::unexpected(std::string("not connected"));
    auto listed = co_await slot_->request("GetInputList", json::Value(json::Object()));
    if (!listed) {
      // A failed request closes the connection, so that the next command begins with a new one.
      drop(listed.error().text);
      co_return std::unexpected(std::move(listed.error().text));
    }
    std::vector<ObsInput> inputs;
    const json::Value* list = listed->find("inputs");
    // An answer without a list counts as no inputs, not as an error.
    if (!list || !list->is_array()) co_return inputs;
    for (const json::Value& item : list->as_array()) {
      auto text = [&](std::string_view key) -> std::optional<std::string> {
        const json::Value* v = item.find(key);
        if (v && v->is_string()) return v->as_string();
        return std::nullopt;
      };
      ObsInput input;
      input.name = text("inputName").value_or("");
      // Falls back to inputKind when the unversioned kind is missing or not a string, and to an
      // empty text when both are.
      input.kind = text("unversionedInputKind").value_or(text("inputKind").value_or(""));
      inputs.push_back(std::move(input));
    }
    co_return inputs;
  }

  // The task's end: whatever is still lowered goes back, within a short time.
  asio::awaitable<void> final_restore() {
    restore_at_.reset();
    // A duck in force is turned into an owed restore, because connect_with sets levels back only
    // while ducked_ is false.
    if (ducked_) {
      ducked_ = false;
      unrestored_ = !saved_.empty();
      status_->with([](ObsStatus& s) { s.ducked = false; });
    }
    if (!unrestored_) co_return;
    const Steady::time_point until = Steady::now() + options_.final_restore;
    if (slot_) {
      // The levels go back in one step, without the ramp, to fit into the time left.
      co_await restore_saved(until);
      co_return;
    }
    net::ObsLimits limits = options_.limits;
    // Connecting and reading get at most half of the time each. The levels themselves are then set
    // inside connect_with, up to the same deadline.
    limits.connect = std::min(limits.connect, options_.final_restore / 2);
    limits.read = std::min(limits.read, options_.final_restore / 2);
    co_await connect_with(limits, until);
  }

  // ---- connection

  // Levels left lowered with no connection to set them back: the task connects again on
  // a short timer, for a while, rather than waiting for the next line.
  void plan_reconnect() {
    // Either nothing is owed or a connection is open: the window is cleared, so a later loss gets
    // a full new one.
    if (!unrestored_ || slot_) {
      reconnect_at_.reset();
      reconnect_until_.reset();
      return;
    }
    // A window that has begun is left alone; otherwise each pass would push the attempt further
    // away. After the last attempt this value stays set, which keeps a new window from opening.
    if (reconnect_until_) return;
    const auto now = Steady::now();
    reconnect_until_ = now + options_.reconnect_for;
    reconnect_at_ = now + options_.reconnect_every;
  }

  asio::awaitable<void> reconnect() {
    reconnect_at_.reset();
    // A new connection sets the saved levels first (connect_with).
    (void)co_await connect();
    if (slot_ && !unrestored_) co_return;
    const auto next = Steady::now() + options_.reconnect_every;
    // Plans another attempt only if it falls within the window. With attempts every 10 s and a
    // window of 35 s, they come at about 10, 20 and 30 s, and the one at 40 s is not planned.
    if (reconnect_until_ && next <= *reconnect_until_) reconnect_at_ = next;
  }

  // The earlier of the two deadlines; with neither set, the loop sleeps until a message or the
  // closing wakes it.
  std::optional<Steady::time_point> next_timer() const {
    if (restore_at_ && reconnect_at_) return std::min(*restore_at_, *reconnect_at_);
    return restore_at_ ? restore_at_ : reconnect_at_;
  }

  asio::awaitable<std::expected<void, std::string>> connect() {
    co_return co_await connect_with(options_.limits, std::nullopt);
  }

  // Opens a connection when none is open and records the outcome in the status; a new
  // connection first sets the saved levels of a duck that was never undone.
  asio::awaitable<std::expected<void, std::string>> connect_with(
      net::ObsLimits limits, std::optional<Steady::time_point> until) {
    // An open connection is kept without a check, so callers can connect before each command;
    // whether it is still alive shows only at the next request.
    if (slot_) co_return std::expected<void, std::string>{};
    auto opened = co_await net::obs_open(settings_.host, settings_.port, password_, limits);
    if (!opened) {
      status_->with([&](ObsStatus& s) {
        s.connected = false;
        s.error = opened.error();
      });
      co_return std::unexpected(std::move(opened.error()));
    }
    std::string version = (*opened)->version();
    status_->with([&](ObsStatus& s) {
      s.connected = true;
      s.obs_version = version;
      s.error.reset();
    });
    // Has to be in place before restore_saved, which sends its requests through it.
    slot_ = std::move(*opened);
    retry_until_.reset();
    // While a duck is in force the low levels are wanted, so they stay until its own restore. If
    // setting them back fails here, the caller sees a failed connect.
    if (unrestored_ && !ducked_) co_return co_await restore_saved(until);
    co_return std::expected<void, std::string>{};
  }

  // Leaves saved_ and the two duck flags alone; whether levels are owed is for the caller to
  // decide.
  void drop(const std::string& error) {
    slot_.reset();
    status_->with([&](ObsStatus& s) {
      s.connected = false;
      s.error = error;
    });
  }

  static json::Value volume_request(const std::string& name, float db) {
    json::Object data;
    data.set("inputName", name);
    // A duck can go below the range: -95 lowered by 12 gives -107, which is sent as -100.
    const std::optional<float> level = obs_volume_level(db);
    data.set("inputVolumeDb", level ? json::Value(*level) : json::Value());
    return json::Value(std::move(data));
  }

  // slot_ has to be open here, and the callers see to that.
  asio::awaitable<std::expected<void, net::ObsFailure>> set_volume(const std::string& name,
                                                                   float db) {
    auto done = co_await slot_->request("SetInputVolume", volume_request(name, db));
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, net::ObsFailure>{};
  }

  asio::awaitable<std::expected<void, net::ObsFailure>> set_volume_until(const std::string& name,
                                                                         float db,
                                                                         Steady::time_point until) {
    auto done = co_await slot_->request_until("SetInputVolume", volume_request(name, db), until);
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return std::expected<void, net::ObsFailure>{};
  }

  std::shared_ptr<Inbox> inbox_;
  SharedStatus status_;
  ObsSettings settings_;
  std::optional<std::string> password_;
  ObsTaskOptions options_;

  std::unique_ptr<net::ObsConnection> slot_;
  // Level of each input before the last duck.
  std::map<std::string, float> saved_;
  bool ducked_ = false;
  // The saved levels are still to be set again (OBS may hold lowered levels).
  bool unrestored_ = false;
  // Set while the hold runs after a line's end.
  std::optional<Steady::time_point> restore_at_;
  // Lines before this moment do not try to connect again.
  std::optional<Steady::time_point> retry_until_;
  std::optional<Steady::time_point> reconnect_at_;
  // The end of the reconnect window; it outlasts reconnect_at_ once the attempts are used up.
  std::optional<Steady::time_point> reconnect_until_;
};

// The shared pointer is taken by value, so the coroutine frame keeps the task alive; run() alone
// would hold just a bare this.
asio::awaitable<void> run_obs_task(std::shared_ptr<ObsTask> task) {
  co_await task->run();
}

// The task's answer and the time limit use the same channel, so the command gets whichever comes
// first.
template <class T>
asio::awaitable<Answer<T>> await_reply(std::shared_ptr<Reply<T>> reply,
                                       std::chrono::milliseconds limit) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, limit);
  timer.async_wait([reply](const boost::system::error_code& ec) {
    if (!ec) reply->answer(std::unexpected(std::string("OBS stopped answering")));
  });
  auto [ec, answer] = co_await reply->channel.async_receive(kUse);
  timer.cancel();
  if (ec) co_return std::unexpected(std::string("obs task gone"));
  co_return std::move(answer);
}

// Shares only the inbox and the status with the task, so either side can go first.
class ObsTaskLink final : public ObsLink {
 public:
  ObsTaskLink(std::shared_ptr<Inbox> inbox, SharedStatus status, TaskHandle task,
              asio::any_io_executor executor, ObsTaskOptions options)
      : inbox_(std::move(inbox)),
        status_(std::move(status)),
        task_(std::move(task)),
        executor_(std::move(executor)),
        options_(options) {}
  // The task restores and ends by itself once its inbox is closed.
  ~ObsTaskLink() override { inbox_->close(); }

  bool send(ObsMsg msg) override {
    // Moves each alternative of ObsMsg into the wider TaskMsg, which also holds the two commands
    // that expect an answer.
    return std::visit([&](auto&& m) { return inbox_->push(TaskMsg(std::move(m))); },
                      std::move(msg));
  }

  ObsStatus status() const override {
    return status_->with([](const ObsStatus& s) { return s; });
  }

  asio::awaitable<Answer<std::string>> test_connection() override {
    auto reply = std::make_shared<Reply<std::string>>(executor_);
    // A push into a closed inbox fails here at once, where waiting would end only at the time
    // limit.
    if (!inbox_->push(TestConnection{reply}))
      co_return std::unexpected(std::string("obs task gone"));
    co_return co_await await_reply(reply, options_.reply_limit);
  }

  asio::awaitable<Answer<std::vector<ObsInput>>> list_inputs() override {
    auto reply = std::make_shared<Reply<std::vector<ObsInput>>>(executor_);
    if (!inbox_->push(ListInputs{reply})) co_return std::unexpected(std::string("obs task gone"));
    co_return co_await await_reply(reply, options_.reply_limit);
  }

  asio::awaitable<void> stop() override {
    inbox_->close();
    // The task's end is signalled once: only the first stop waits for it.
    if (stopping_.exchange(true)) co_return;
    // The final restore is bounded; a task stuck past it is cut off.
    auto executor = co_await asio::this_coro::executor;
    // Longer than the final restore's own limit, so that an orderly end comes first: a limit of 1
    // s gives 3.5 s.
    asio::steady_timer timer(executor, options_.final_restore * 3 + std::chrono::milliseconds(500));
    timer.async_wait([task = task_](const boost::system::error_code& ec) mutable {
      if (!ec) task.abort();
    });
    TaskHandle joined = task_;
    co_await joined.join();
    // The task has ended, so the abort is no longer needed.
    timer.cancel();
  }

 private:
  std::shared_ptr<Inbox> inbox_;
  SharedStatus status_;
  TaskHandle task_;
  asio::any_io_executor executor_;
  ObsTaskOptions options_;
  // Atomic, so that of two stops at the same time exactly one waits for the end.
  std::atomic<bool> stopping_{false};
};

}  // namespace

// A finite level is limited to the range, so 30 gives 26. The check comes first because an
// infinite value would otherwise turn into one of the limits.
std::optional<float> obs_volume_level(float db) {
  if (!std::isfinite(db)) return std::nullopt;
  return std::clamp(db, -100.0f, 26.0f);
}

std::shared_ptr<ObsLink> spawn_obs_task(const asio::any_io_executor& executor, ObsSettings settings,
                                        std::optional<std::string> password,
                                        ObsTaskOptions options) {
  // The task and the link each get a share of the inbox and the status, which therefore last until
  // both are gone.
  auto inbox = std::make_shared<Inbox>(executor);
  auto status = std::make_shared<Guarded<ObsStatus>>();
  auto task =
      std::make_shared<ObsTask>(inbox, status, std::move(settings), std::move(password), options);
  TaskHandle handle = TaskHandle::spawn(executor, run_obs_task(task));
  return std::make_shared<ObsTaskLink>(std::move(inbox), std::move(status), std::move(handle),
                                       executor, options);
}

void install_obs_hooks(SessionHooks& hooks) {
  hooks.spawn_obs_task = [](Session& session, const ObsSettings& settings,
                            std::optional<std::string> password) {
    return spawn_obs_task(session.runtime.executor, settings, std::move(password),
                          ObsTaskOptions{});
  };
}

}  // namespace kestrelon
