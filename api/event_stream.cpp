#include "api/event_stream.hpp"

#include <exception>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "api/api_session.hpp"

namespace kestrelon {

namespace asio = boost::asio;

std::string frame_event(std::string_view json) {
  std::string out;
  out.reserve(json.size() + 8);
  out.append("data: ");
  out.append(json);
  out.append("\n\n");
  return out;
}

asio::awaitable<void> stream_events(ApiSession& session, const StreamWrite& write,
                                    std::chrono::milliseconds keep_alive) {
  const auto ex = co_await asio::this_coro::executor;
  ApiSession::OpenedFeed opened = session.open_feed(kEventReplay, ex);
  const std::vector<std::string> replay = std::move(opened.replay);
  std::unique_ptr<ActivityFeed> feed = std::move(opened.feed);

  if (!replay.empty()) {
    std::string batch;
    for (const auto& entry : replay)
      batch += frame_event(entry);
    if (!co_await write(std::move(batch))) co_return;
  }

  asio::steady_timer timer(ex);
  auto deadline = std::chrono::steady_clock::now() + keep_alive;
  for (;;) {
    timer.expires_at(deadline);
    // Both results come back, so an entry that arrives just as the timer fires is kept
    // rather than dropped with the cancelled wait.
    auto [order, error, item, timer_error] =
        co_await asio::experimental::make_parallel_group(
            asio::co_spawn(ex, feed->next(), asio::deferred), timer.async_wait(asio::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_error;
    if (!error) {
      switch (item.kind) {
        case FeedItem::Kind::entry:
          if (!co_await write(frame_event(item.json))) co_return;
          deadline = std::chrono::steady_clock::now() + keep_alive;
          break;
        case FeedItem::Kind::lagged:
          break;
        case FeedItem::Kind::closed:
          co_return;
      }
      continue;
    }
    if (order[0] == 0) std::rethrow_exception(error);
    if (!co_await write(std::string(kKeepAliveComment))) co_return;
    deadline = std::chrono::steady_clock::now() + keep_alive;
  }
}

}  // namespace kestrelon
