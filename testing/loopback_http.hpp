// One plain HTTP/1.1 request to a server of ours on 127.0.0.1, as a script or the hotkey
// daemon would send it, with the whole reply read back. For black-box tests of the
// local API.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon::testing {

struct HttpReply {
  unsigned status = 0;  // 0: no reply (refused, or the connection broke)
  std::string body;
};

// `headers` are whole lines ("Authorization: Bearer ..."); a POST carries the body's
// length.
HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers = {}, std::string_view body = {});

// A GET of a stream (the event stream): the raw bytes, head included, read until
// `needle` shows, the stream ends or the limit passes. `once_open` runs once, as soon
// as the head has arrived, so that what it causes is seen on the stream.
std::string read_stream_until(std::uint16_t port, std::string_view target, std::string_view needle,
                              const std::function<void()>& once_open,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

// A blocking TCP socket connected to 127.0.0.1:`port`, its receive buffer set to
// `receive_buffer` bytes first when that is above 0 (so that the window it offers is
// small from the handshake on); -1 when the connection fails.
int connect_loopback(std::uint16_t port, int receive_buffer = 0);

}  // namespace kestrelon::testing
