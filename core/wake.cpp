#include "core/wake.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/execution/context.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

namespace asio = boost::asio;

namespace {

// The waiting task's completion, run on the waiting task's executor.
using WaitHandler = std::move_only_function<void(boost::system::error_code, bool)>;

class PendingWaits;

}  // namespace

// One wait. Whoever moves `state` away from pending first (a notify, the timer, or the
// waiting task's cancellation) decides how the wait ends. The waiting task is resumed
// only once both the set-up and that side have let go of `holds`, by the last of them:
// the set-up runs in the waiting task's frame, which the resumed task frees, so a wake
// that comes while the set-up is still under way must not be the one to resume it.
struct WakeNotify::Waiter {
  enum State : int { pending, woken, timed_out, abandoned };
  std::atomic<int> state{pending};
  std::atomic<int> holds{2};
  WaitHandler handler;
  asio::any_io_executor executor;  // the waiting task's
  // Keeps the waiting task's runtime from running out of work while nothing but another
  // thread's notify can end the wait; released once the handler is queued.
  asio::any_io_executor work;
  // The timer of a wait with a limit: set up and cancelled only on its own strand, so the
  // cancellation never meets the sleep half set up.
  std::optional<asio::strand<asio::any_io_executor>> timer_strand;
  asio::cancellation_signal timer_cancel;  // on timer_strand only
  bool timer_running = false;              // on timer_strand only
  PendingWaits* pending_in = nullptr;      // under that registry's lock
  std::size_t pending_at = 0;

  Waiter(const asio::any_io_executor& ex, bool timed) : executor(ex) {
    if (timed) timer_strand.emplace(asio::make_strand(ex));
  }

  bool claim(State to) {
    int expected = pending;
    return state.compare_exchange_strong(expected, to, std::memory_order_acq_rel);
  }
};

namespace {

using Waiter = WakeNotify::Waiter;

// The runtime's record of the waits under way. A wait holds its task's frames through
// the handler it keeps, and nothing the runtime owns holds the wait; so when the runtime
// shuts down with a wait pending, this drops its handler and the frames go with the
// runtime, as they would with any operation of the runtime's own.
class PendingWaits final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit PendingWaits(asio::execution_context& context) : service(context) {}

  static PendingWaits& of(const asio::any_io_executor& executor) {
    return asio::use_service<PendingWaits>(asio::query(executor, asio::execution::context));
  }

  void add(const std::shared_ptr<Waiter>& w) {
    std::lock_guard lock(mutex_);
    w->pending_in = this;
    w->pending_at = waits_.size();
    waits_.push_back(w);
  }

  static void remove(Waiter& w) {
    PendingWaits* self = w.pending_in;
    if (self == nullptr) return;
    std::shared_ptr<Waiter> gone;  // freed once the lock is let go
    std::lock_guard lock(self->mutex_);
    if (w.pending_in == nullptr) return;
    auto& waits = self->waits_;
    const std::size_t at = w.pending_at;
    gone = std::move(waits[at]);
    if (at + 1 != waits.size()) {
      waits[at] = std::move(waits.back());
      waits[at]->pending_at = at;
    }
    waits.pop_back();
    w.pending_in = nullptr;
  }

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::vector<std::shared_ptr<Waiter>> waits_;
};

enum class Handover {
  post,      // from a thread that may hold locks of its own, or from the wait's set-up
  dispatch,  // from a handler of the runtime with nothing held: the task may resume here
  // A wake from any thread, run nowhere at once. Given by a handler on one of the
  // runtime's threads, the task resumes on that same thread as soon as the handler
  // returns, without waking another: a trigger that arrives over a connection starts
  // the main loop's line on the thread that read it. From any other thread it is a post.
  defer,
  drop,  // the runtime shuts down: the task's frames go without resuming
};

// Lets go of one hold on the wait; the last one hands the result to the waiting task.
void let_go(const std::shared_ptr<Waiter>& w, Handover how) {
  if (w->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  PendingWaits::remove(*w);
  WaitHandler handler = std::move(w->handler);
  const asio::any_io_executor work = std::exchange(w->work, {});
  if (how == Handover::drop) return;
  const int state = w->state.load(std::memory_order_acquire);
  const boost::system::error_code ec =
      state == Waiter::abandoned ? asio::error::operation_aborted : boost::system::error_code{};
  auto resume = [h = std::move(handler), ec, woken = state == Waiter::woken]() mutable {
    h(ec, woken);
  };
  if (how == Handover::dispatch)
    asio::dispatch(w->executor, std::move(resume));
  else if (how == Handover::defer)
    asio::defer(w->executor, std::move(resume));
  else
    asio::post(w->executor, std::move(resume));
}

void PendingWaits::shutdown() {
  std::vector<std::shared_ptr<Waiter>> waits;
  {
    std::lock_guard lock(mutex_);
    waits.swap(waits_);
    for (const auto& w : waits)
      w->pending_in = nullptr;
  }
  for (const auto& w : waits) {
    if (w->claim(Waiter::abandoned)) let_go(w, Handover::drop);
  }
}

// Called from the set-up, on one of the waiting task's threads: the timer's strand is
// new, so its set-up runs at once, here, with nothing handed to another thread.
//
// When the limit passes, the waiting task resumes right in the timer's completion when
// its executor allows it (a strand that is free, on one of the runtime's threads), so a
// wait that runs out costs the timer's own wake and no hand-over to another thread: the
// session's main loop waits this way ten times a second at rest, and each hand-over
// would wake one more thread. The completion is the sleep's handler rather than a step
// of the sleep itself, so whatever the resumed task's own handler throws leaves the
// runtime's run() as it would have without the timer in between.
void start_timer(const std::shared_ptr<Waiter>& w, const Clock& clock, Duration limit) {
  asio::dispatch(*w->timer_strand, [w, clock = &clock, limit] {
    if (w->state.load() != Waiter::pending) return;
    w->timer_running = true;
    asio::co_spawn(*w->timer_strand, clock->sleep(limit),
                   asio::bind_cancellation_slot(w->timer_cancel.slot(), [w](std::exception_ptr e) {
                     w->timer_running = false;
                     if (!e && w->claim(Waiter::timed_out)) let_go(w, Handover::dispatch);
                   }));
  });
}

// Called as the waiting task leaves the wait, on one of its threads with nothing held.
void stop_timer(const std::shared_ptr<Waiter>& w) {
  // A timer that ran out has ended its sleep by itself.
  if (!w->timer_strand || w->state.load() == Waiter::timed_out) return;
  asio::dispatch(*w->timer_strand, [w] {
    if (w->timer_running) w->timer_cancel.emit(asio::cancellation_type::terminal);
  });
}

// The waiting task's cancellation ends the wait unless a wake or the limit came first.
struct CancelWait {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none || !w->claim(Waiter::abandoned)) return;
    let_go(w, Handover::post);
  }
};

}  // namespace

WakeNotify::WakeNotify(const asio::any_io_executor&) {}

WakeNotify::~WakeNotify() = default;

void WakeNotify::notify() {
  std::shared_ptr<Waiter> w;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || !waiter_->claim(Waiter::woken)) {
      permit_ = true;
      return;
    }
    w = std::move(waiter_);
  }
  let_go(w, Handover::defer);
}

bool WakeNotify::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

asio::awaitable<void> WakeNotify::wait() {
  (void)co_await wait_with(nullptr, Duration::zero());
}

asio::awaitable<bool> WakeNotify::wait_for(const Clock& clock, Duration limit) {
  co_return co_await wait_with(&clock, limit);
}

// The set-up of one wait, run once the waiting task has suspended. It lives in the
// waiting task's frame: it copies what it needs first, and its last step is letting go
// of its hold, after which the task may resume and free it.
struct WakeNotify::BeginWait {
  WakeNotify& self;
  std::shared_ptr<Waiter> waiter;
  const Clock* clock;
  Duration limit;

  template <class Handler>
  void operator()(Handler handler) {
    WakeNotify& notify = self;
    const std::shared_ptr<Waiter> w = waiter;
    const Clock* const timer_clock = clock;
    const Duration timer_limit = limit;
    auto slot = asio::get_associated_cancellation_slot(handler);
    w->work = asio::prefer(w->executor, asio::execution::outstanding_work.tracked);
    w->handler = std::move(handler);
    PendingWaits::of(w->executor).add(w);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{w});
    bool took_permit = false;
    {
      std::lock_guard lock(notify.mutex_);
      // A wake between the waiting task's first look and here left a permit: it ends the
      // wait at once.
      if (notify.permit_ && w->claim(Waiter::woken)) {
        notify.permit_ = false;
        took_permit = true;
      } else {
        notify.waiter_ = w;
      }
    }
    if (took_permit)
      let_go(w, Handover::post);
    else if (timer_clock != nullptr)
      start_timer(w, *timer_clock, timer_limit);
    let_go(w, Handover::post);
  }
};

asio::awaitable<bool> WakeNotify::wait_with(const Clock* clock, Duration limit) {
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(permit_, false)) co_return true;
    if (clock != nullptr && limit <= Duration::zero()) co_return false;
  }
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto me = std::make_shared<Waiter>(executor, clock != nullptr);
  // However the wait ends (its result, the waiting task's cancellation, or the runtime
  // shutting down under it), it leaves no waiter and no timer behind; a wake that came for
  // a wait whose task never resumed is kept.
  struct Leave {
    WakeNotify& self;
    const std::shared_ptr<Waiter>& me;
    bool taken = false;
    ~Leave() {
      {
        std::lock_guard lock(self.mutex_);
        if (self.waiter_ == me) self.waiter_.reset();
        if (!taken && me->state.load() == Waiter::woken) self.permit_ = true;
      }
      stop_timer(me);
    }
  } leave{*this, me};
  BeginWait begin{*this, me, clock, limit};
  const bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, bool)>(
      std::move(begin), asio::use_awaitable);
  leave.taken = true;
  co_return woken;
}

}  // namespace kestrelon
