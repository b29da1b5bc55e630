// The /events stream: the last entries of the activity history, then every new entry
// as the session publishes it, as unnamed server-sent events (a data line and an empty
// line, nothing else), with a keep-alive comment after each quiet interval. A client that
// falls behind by more than the broadcast's capacity loses the oldest entries it has not
// read and carries on with the rest without a word on the stream; the log says how many it
// lost, once per gap.
//
// One EventHub per server reads the session's activity feed once: each entry is framed
// once and the same bytes are shared by every client, so a client costs little more
// than its socket writes. Each client has a queue of at most kEventCapacity framed
// entries; the hub never waits for a client.
//
// Thread-safe: the hub's reader runs on its own task; join() and a client's loop may run
// on any thread. The hub's mutex guards its ring of recent entries and every client's
// queue; it is never held across a wait or a write.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

namespace kestrelon {

class ApiSession;

inline constexpr std::size_t kEventReplay = 30;
// What a client may fall behind by before it loses the oldest entries: the activity
// broadcast's capacity.
inline constexpr std::size_t kEventCapacity = 256;
inline constexpr std::chrono::milliseconds kEventKeepAlive{15'000};
inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// "data: " + the entry's JSON + an empty line.
std::string frame_event(std::string_view json);

using SharedText = std::shared_ptr<const std::string>;

// Writes pieces to the client in order, as one write; false once the client is gone.
using StreamWrite = std::function<boost::asio::awaitable<bool>(const std::vector<SharedText>&)>;

class EventHub : public std::enable_shared_from_this<EventHub> {
 public:
  explicit EventHub(std::shared_ptr<ApiSession> session);
  ~EventHub();

  // Subscribes to the session's activity and starts the reader on `ex`. Once only.
  void start(const boost::asio::any_io_executor& ex);
  // Ends the reader and every client's stream.
  void stop();

  struct Client;
  // A new client: its queue starts with the replay (the newest kEventReplay entries the
  // hub has seen), and every later entry is added to it.
  std::shared_ptr<Client> join(std::function<void()> wake);
  void leave(const std::shared_ptr<Client>& client);
  // Takes what is queued for the client; closed is set once the stream is to end.
  std::vector<SharedText> take(Client& client, bool& closed, bool wait_if_empty);

  std::size_t client_count() const;

 private:
  void publish(std::string_view json);
  void lost(std::uint64_t missed);
  void close_all();

  std::shared_ptr<ApiSession> session_;
  boost::asio::cancellation_signal stop_signal_;
  boost::asio::any_io_executor ex_;
  mutable std::mutex mutex_;
  std::deque<SharedText> recent_;
  std::vector<std::shared_ptr<Client>> clients_;
  bool started_ = false;
  bool closed_ = false;
};

// Runs one client's stream until the client leaves, the hub closes or the server
// stops the connection. The client's executor must be the one this coroutine runs on.
// The stream keeps its hub alive: a runtime that is torn down destroys its waiting
// coroutines in no set order, and the reader that owns the hub may go first.
boost::asio::awaitable<void> stream_events(std::shared_ptr<EventHub> hub, const StreamWrite& write,
                                           std::chrono::milliseconds keep_alive = kEventKeepAlive);

}  // namespace kestrelon
