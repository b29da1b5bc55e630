#include "core/wake.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrelon {

namespace asio = boost::asio;

// The waiting task's completion, run on the waiting task's executor.
using WaitHandler = std::move_only_function<void(boost::system::error_code, bool)>;

// One wait. Whoever moves `state` away from pending first (a notify, the timer, or the
// waiting task's cancellation) decides how the wait ends and alone takes `handler`; the
// timer holds only this record, so it may outlive the notification it belongs to.
struct WakeNotify::Waiter {
  enum State : int { pending, woken, timed_out, abandoned };
  std::atomic<int> state{pending};
  WaitHandler handler;
  asio::any_io_executor executor;  // the waiting task's
  // Keeps the waiting task's runtime from running out of work while nothing but another
  // thread's notify can end the wait; released with the handler.
  asio::any_io_executor work;
  asio::strand<asio::any_io_executor> timer_strand;
  asio::cancellation_signal timer_cancel;  // used on timer_strand only
  bool timer_running = false;              // on timer_strand only

  explicit Waiter(const asio::any_io_executor& ex)
      : executor(ex), timer_strand(asio::make_strand(ex)) {}

  bool claim(State to) {
    int expected = pending;
    return state.compare_exchange_strong(expected, to);
  }
};

namespace {

// The result of a wait, taken by the side that claimed it and handed to the waiting task;
// the work it keeps goes only once the handler is queued.
struct Completion {
  WaitHandler handler;
  asio::any_io_executor executor;
  asio::any_io_executor work;

  static Completion take(WakeNotify::Waiter& w) {
    return Completion{std::move(w.handler), w.executor, std::exchange(w.work, {})};
  }
  // From a thread that may hold locks of its own, or from the waiting task's own set-up.
  void post(boost::system::error_code ec, bool woken) {
    asio::post(executor, [h = std::move(handler), ec, woken]() mutable { h(ec, woken); });
  }
  // From a handler of the runtime with nothing held: the waiting task may resume inline.
  void dispatch(boost::system::error_code ec, bool woken) {
    asio::dispatch(executor, [h = std::move(handler), ec, woken]() mutable { h(ec, woken); });
  }
};

using Waiter = WakeNotify::Waiter;

// The limit passed. The waiting task resumes right here when its executor allows it (a
// strand that is free, on one of the runtime's threads), so a wait that runs out costs
// the timer's own wake and no hand-over to another thread: the session's main loop waits
// this way ten times a second at rest, and each hand-over would wake one more thread.
asio::awaitable<void> expire(std::shared_ptr<Waiter> w, const Clock* clock, Duration limit) {
  // The timer is what the runtime holds of a wait. When the runtime is destroyed with the
  // wait still pending, the timer's frame goes with it and takes the waiting task along:
  // the task's frames (and whatever they hold) must not outlive the runtime.
  struct Drop {
    const std::shared_ptr<Waiter>& w;
    ~Drop() {
      if (w->claim(Waiter::abandoned)) (void)Completion::take(*w);
    }
  } drop{w};
  co_await clock->sleep(limit);
  if (w->claim(Waiter::timed_out)) Completion::take(*w).dispatch({}, false);
}

// The timer is set up and cancelled (stop_timer) only on its own strand, so the
// cancellation can never meet the sleep half set up. Its strand is new and the waiting
// task runs on one of the runtime's threads: the set-up runs at once, on this thread.
void start_timer(const std::shared_ptr<Waiter>& w, const Clock& clock, Duration limit) {
  asio::dispatch(w->timer_strand, [w, clock = &clock, limit] {
    if (w->state.load() != Waiter::pending) return;
    w->timer_running = true;
    asio::co_spawn(w->timer_strand, expire(w, clock, limit),
                   asio::bind_cancellation_slot(w->timer_cancel.slot(), [w](std::exception_ptr) {
                     w->timer_running = false;
                   }));
  });
}

void stop_timer(const std::shared_ptr<Waiter>& w) {
  // A timer that ran out has ended its sleep by itself.
  if (w->state.load() == Waiter::timed_out) return;
  asio::post(w->timer_strand, [w] {
    if (w->timer_running) w->timer_cancel.emit(asio::cancellation_type::terminal);
  });
}

// The waiting task's cancellation ends the wait unless a wake or the limit came first.
struct CancelWait {
  std::shared_ptr<Waiter> w;
  void operator()(asio::cancellation_type type) {
    if (type == asio::cancellation_type::none || !w->claim(Waiter::abandoned)) return;
    Completion::take(*w).post(asio::error::operation_aborted, false);
  }
};

}  // namespace

WakeNotify::WakeNotify(const asio::any_io_executor&) {}

WakeNotify::~WakeNotify() = default;

void WakeNotify::notify() {
  Completion completion;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || !waiter_->claim(Waiter::woken)) {
      permit_ = true;
      return;
    }
    completion = Completion::take(*waiter_);
    waiter_.reset();
  }
  completion.post({}, true);
}

bool WakeNotify::try_take() {
  std::lock_guard lock(mutex_);
  return std::exchange(permit_, false);
}

// Without a limit the wait still has a timer, one that never runs out: the runtime holds
// the wait through it.
asio::awaitable<void> WakeNotify::wait() {
  (void)co_await wait_with(&system_clock(), Duration::max());
}

asio::awaitable<bool> WakeNotify::wait_for(const Clock& clock, Duration limit) {
  co_return co_await wait_with(&clock, limit);
}

asio::awaitable<bool> WakeNotify::wait_with(const Clock* clock, Duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(permit_, false)) co_return true;
    if (clock != nullptr && limit <= Duration::zero()) co_return false;
  }
  auto me = std::make_shared<Waiter>(executor);
  // However the wait ends (its result, or the waiting task's cancellation), it leaves no
  // waiter and no timer behind; a wake that came for a wait that was given up is kept.
  struct Leave {
    WakeNotify& self;
    const std::shared_ptr<Waiter>& me;
    bool taken = false;
    ~Leave() {
      const bool abandoned = me->claim(Waiter::abandoned);
      {
        std::lock_guard lock(self.mutex_);
        if (self.waiter_ == me) self.waiter_.reset();
        if (!abandoned && !taken && me->state.load() == Waiter::woken) self.permit_ = true;
      }
      stop_timer(me);
    }
  } leave{*this, me};
  // Holds its own reference: on a runtime of several threads a wake may end the wait, and
  // the waiting frame with it, before this set-up has returned.
  auto begin = [this, me, clock, limit, executor](auto handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    me->work = asio::prefer(executor, asio::execution::outstanding_work.tracked);
    me->handler = std::move(handler);
    if (slot.is_connected()) slot.template emplace<CancelWait>(CancelWait{me});
    {
      std::lock_guard lock(mutex_);
      // A wake between the check above and here left a permit: it ends the wait at once.
      if (std::exchange(permit_, false) && me->claim(Waiter::woken)) {
        Completion::take(*me).post({}, true);
        return;
      }
      waiter_ = me;
    }
    if (clock != nullptr) start_timer(me, *clock, limit);
  };
  const bool woken = co_await asio::async_initiate<const asio::use_awaitable_t<>&,
                                                   void(boost::system::error_code, bool)>(
      std::move(begin), asio::use_awaitable);
  leave.taken = true;
  co_return woken;
}

}  // namespace kestrelon
