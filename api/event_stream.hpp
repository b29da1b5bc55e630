// The /events stream: the last entries of the activity history, then every new entry
// as the session publishes it, as unnamed server-sent events, with a keep-alive comment
// after each quiet interval. A client that falls behind the broadcast's capacity loses
// the oldest entries it has not read and carries on with the rest, without notice.
//
// One stream per client task; the stream holds no session lock while it waits.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

namespace kestrelon {

class ApiSession;

inline constexpr std::size_t kEventReplay = 30;
inline constexpr std::chrono::milliseconds kEventKeepAlive{15'000};
inline constexpr std::string_view kKeepAliveComment = ":\n\n";

// "data: " + the entry's JSON + an empty line.
std::string frame_event(std::string_view json);

// Writes bytes to the client; false once the client is gone.
using StreamWrite = std::function<boost::asio::awaitable<bool>(std::string)>;

// Runs the stream until the client leaves or the broadcast closes. The replay is taken
// before the subscription, so no entry is sent twice.
boost::asio::awaitable<void> stream_events(ApiSession& session, const StreamWrite& write,
                                           std::chrono::milliseconds keep_alive = kEventKeepAlive);

}  // namespace kestrelon
