#include "api/event_stream.hpp"

#include <exception>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_log.hpp"
#include "api/api_session.hpp"

namespace kestrelon {

namespace asio = boost::asio;

struct EventHub::Client {
  std::deque<SharedText> pending;
  std::function<void()> wake;
  bool waiting = false;
  bool closed = false;
  // Entries lost since the client last took its queue.
  std::uint64_t dropped = 0;
};

std::string frame_event(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out.append("data: ");
  out.append(json);
  out.append("\n\n");
  return out;
}

EventHub::EventHub(std::shared_ptr<ApiSession> session) : session_(std::move(session)) {}

EventHub::~EventHub() = default;

void EventHub::start(const asio::any_io_executor& ex) {
  {
    std::lock_guard lock(mutex_);
    if (started_) return;
    started_ = true;
    ex_ = ex;
  }
  ApiSession::OpenedFeed opened = session_->open_feed(kEventReplay, ex);
  {
    std::lock_guard lock(mutex_);
    for (const std::string& json : opened.replay)
      recent_.push_back(std::make_shared<const std::string>(frame_event(json)));
    while (recent_.size() > kEventReplay)
      recent_.pop_front();
  }
  auto self = shared_from_this();
  asio::co_spawn(
      ex,
      [](std::shared_ptr<EventHub> hub,
         std::unique_ptr<ActivityFeed> feed) -> asio::awaitable<void> {
        for (;;) {
          FeedItem item = co_await feed->next();
          if (item.kind == FeedItem::Kind::closed) break;
          if (item.kind == FeedItem::Kind::entry) {
            hub->publish(item.json);
          } else if (item.kind == FeedItem::Kind::lagged) {
            hub->lost(item.missed);
          }
        }
        hub->close_all();
      }(self, std::move(opened.feed)),
      asio::bind_cancellation_slot(stop_signal_.slot(), [self](std::exception_ptr) {
        // Stopped, failed or ended: no client waits for entries that will not come.
        self->close_all();
      }));
}

void EventHub::stop() {
  asio::any_io_executor ex;
  {
    std::lock_guard lock(mutex_);
    ex = ex_;
  }
  // The signal belongs to the reader's executor.
  if (ex) {
    asio::post(ex, [self = shared_from_this()] {
      self->stop_signal_.emit(asio::cancellation_type::terminal);
    });
  }
  close_all();
}

void EventHub::publish(std::string_view json) {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    auto framed = std::make_shared<const std::string>(frame_event(json));
    recent_.push_back(framed);
    if (recent_.size() > kEventReplay) recent_.pop_front();
    for (const auto& c : clients_) {
      c->pending.push_back(framed);
      // A client that fell this far behind loses its oldest entries; the log is told how
      // many when it takes the next ones.
      if (c->pending.size() > kEventCapacity) {
        c->pending.pop_front();
        ++c->dropped;
      }
      if (c->waiting) {
        c->waiting = false;
        wakes.push_back(c->wake);
      }
    }
  }
  for (auto& w : wakes)
    w();
}

void EventHub::lost(std::uint64_t missed) {
  std::lock_guard lock(mutex_);
  // The hub itself fell behind the session: every client lost these entries.
  for (const auto& c : clients_)
    c->dropped += missed;
}

void EventHub::close_all() {
  std::vector<std::function<void()>> wakes;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    for (const auto& c : clients_) {
      c->closed = true;
      wakes.push_back(c->wake);
    }
  }
  for (auto& w : wakes)
    w();
}

std::shared_ptr<EventHub::Client> EventHub::join(std::function<void()> wake) {
  auto client = std::make_shared<Client>();
  client->wake = std::move(wake);
  std::lock_guard lock(mutex_);
  client->pending.assign(recent_.begin(), recent_.end());
  client->closed = closed_;
  clients_.push_back(client);
  return client;
}

void EventHub::leave(const std::shared_ptr<Client>& client) {
  std::lock_guard lock(mutex_);
  std::erase(clients_, client);
}

std::vector<SharedText> EventHub::take(Client& client, bool& closed, bool wait_if_empty) {
  std::uint64_t dropped = 0;
  std::vector<SharedText> out;
  {
    std::lock_guard lock(mutex_);
    dropped = std::exchange(client.dropped, 0);
    out.reserve(client.pending.size());
    out.insert(out.end(), std::make_move_iterator(client.pending.begin()),
               std::make_move_iterator(client.pending.end()));
    client.pending.clear();
    closed = client.closed;
    client.waiting = out.empty() && !closed && wait_if_empty;
  }
  // The stream itself carries no word of the gap.
  if (dropped > 0) {
    api_log().info("event stream client fell behind missed={}", dropped);
  }
  return out;
}

std::size_t EventHub::client_count() const {
  std::lock_guard lock(mutex_);
  return clients_.size();
}

asio::awaitable<void> stream_events(std::shared_ptr<EventHub> hub, const StreamWrite& write,
                                    std::chrono::milliseconds keep_alive) {
  const auto ex = co_await asio::this_coro::executor;
  // The hub wakes the client through its own executor: the timer is only touched there.
  auto timer = std::make_shared<asio::steady_timer>(ex);
  std::weak_ptr<asio::steady_timer> weak = timer;
  auto client = hub->join([ex, weak] {
    asio::post(ex, [weak] {
      if (auto t = weak.lock()) t->cancel();
    });
  });
  // The parameter `hub` outlives this guard: a coroutine's parameters go after its locals.
  struct Leave {
    EventHub& hub;
    std::shared_ptr<EventHub::Client> client;
    ~Leave() { hub.leave(client); }
  } leave{*hub, client};

  auto deadline = std::chrono::steady_clock::now() + keep_alive;
  static const SharedText keep_alive_text = std::make_shared<const std::string>(kKeepAliveComment);
  for (;;) {
    bool closed = false;
    std::vector<SharedText> batch = hub->take(*client, closed, true);
    if (!batch.empty()) {
      if (!co_await write(batch)) co_return;
      deadline = std::chrono::steady_clock::now() + keep_alive;
      continue;
    }
    if (closed) co_return;
    timer->expires_at(deadline);
    auto [ec] = co_await timer->async_wait(asio::as_tuple(asio::use_awaitable));
    if (ec == asio::error::operation_aborted) {
      // Woken by the hub, or the connection is being stopped.
      if ((co_await asio::this_coro::cancellation_state).cancelled() !=
          asio::cancellation_type::none) {
        co_return;
      }
      continue;
    }
    // The quiet interval passed; entries that came meanwhile go first.
    batch = hub->take(*client, closed, false);
    if (batch.empty()) {
      if (closed) co_return;
      batch.push_back(keep_alive_text);
    }
    if (!co_await write(batch)) co_return;
    deadline = std::chrono::steady_clock::now() + keep_alive;
  }
}

}  // namespace kestrelon
