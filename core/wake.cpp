#include "core/wake.hpp"

#include <atomic>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

namespace kestrelon {

namespace asio = boost::asio;

// One wait. Whoever moves `state` away from pending first (a notify, the timer, or the
// waiter giving up) decides how the wait ends; the timer holds only this record, so it
// may outlive the notification it belongs to.
struct WakeNotify::Waiter {
  enum State : int { pending, woken, timed_out, abandoned };
  std::atomic<int> state{pending};
  asio::experimental::concurrent_channel<void(boost::system::error_code, bool)> done;
  asio::strand<asio::any_io_executor> timer_strand;
  asio::cancellation_signal timer_cancel;  // used on timer_strand only
  bool timer_running = false;              // on timer_strand only

  explicit Waiter(const asio::any_io_executor& ex)
      : done(ex, 1), timer_strand(asio::make_strand(ex)) {}

  bool claim(State to) {
    int expected = pending;
    return state.compare_exchange_strong(expected, to);
  }
};

namespace {

using Waiter = WakeNotify::Waiter;

asio::awaitable<void> expire(std::shared_ptr<Waiter> w, const Clock* clock, Duration limit) {
  co_await clock->sleep(limit);
  if (w->claim(Waiter::timed_out)) w->done.try_send(boost::system::error_code{}, false);
}

void start_timer(const std::shared_ptr<Waiter>& w, const Clock& clock, Duration limit) {
  asio::post(w->timer_strand, [w, clock = &clock, limit] {
    if (w->state.load() != Waiter::pending) return;
    w->timer_running = true;
    asio::co_spawn(w->timer_strand, expire(w, clock, limit),
                   asio::bind_cancellation_slot(w->timer_cancel.slot(), [w](std::exception_ptr) {
                     w->timer_running = false;
                   }));
  });
}

// The timer's sleep is cancelled on its own strand, where it runs, so the cancellation
// can never meet the sleep half set up.
void stop_timer(const std::shared_ptr<Waiter>& w) {
  asio::post(w->timer_strand, [w] {
    if (w->timer_running) w->timer_cancel.emit(asio::cancellation_type::terminal);
  });
}

}  // namespace

WakeNotify::WakeNotify(const asio::any_io_executor&) {}

WakeNotify::~WakeNotify() = default;

void WakeNotify::notify() {
  std::lock_guard lock(mutex_);
  if (waiter_ && waiter_->claim(Waiter::woken)) {
    waiter_->done.try_send(boost::system::error_code{}, true);
    waiter_.reset();
    return;
  }
  permit_ = true;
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

asio::awaitable<bool> WakeNotify::wait_with(const Clock* clock, Duration limit) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  std::shared_ptr<Waiter> me;
  {
    std::lock_guard lock(mutex_);
    if (std::exchange(permit_, false)) co_return true;
    if (clock != nullptr && limit <= Duration::zero()) co_return false;
    me = std::make_shared<Waiter>(executor);
    waiter_ = me;
  }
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
  if (clock != nullptr) start_timer(me, *clock, limit);
  auto [ec, woken] = co_await me->done.async_receive(asio::as_tuple(asio::use_awaitable));
  if (ec) throw boost::system::system_error(ec);
  leave.taken = true;
  co_return woken;
}

}  // namespace kestrelon
