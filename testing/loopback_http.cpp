#include "testing/loopback_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

namespace kestrelon::testing {

HttpReply http_request(std::uint16_t port, std::string_view method, std::string_view target,
                       const std::vector<std::string>& headers, std::string_view body) {
  namespace asio = boost::asio;
  namespace http = boost::beast::http;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  std::string text = std::string(method) + " " + std::string(target) + " HTTP/1.1\r\n";
  text += "Host: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n";
  for (const auto& h : headers)
    text += h + "\r\n";
  // An empty POST still sends a length of 0, so the server does not wait for a body.
  if (method == "POST") text += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  text += "\r\n";
  text += body;
  asio::write(socket, asio::buffer(text), ec);
  if (ec) return {};
  boost::beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res, ec);
  if (ec) return {};
  return {res.result_int(), res.body()};
}

std::string read_stream_until(std::uint16_t port, std::string_view target, std::string_view needle,
                              const std::function<void()>& once_open,
                              std::chrono::milliseconds limit) {
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::address_v4::loopback(), port}, ec);
  if (ec) return {};
  const std::string text = std::string("GET ") + std::string(target) +
                           " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  asio::write(socket, asio::buffer(text), ec);
  if (ec) return {};
  std::string got;
  bool opened = false;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline && got.find(needle) == std::string::npos) {
    pollfd p{socket.native_handle(), POLLIN, 0};
    // Waiting at most 100 ms at a time lets the loop look at the deadline even when the server is
    // silent; read_some alone would block.
    if (::poll(&p, 1, 100) > 0) {
      char buf[8192];
      const std::size_t n = socket.read_some(asio::buffer(buf), ec);
      if (ec) break;
      got.append(buf, n);
    }
    // The head can arrive in pieces, so the blank line is sought in all the bytes so far. The
    // callback runs on this thread between two reads; what the server sends meanwhile waits in the
    // socket's buffer.
    if (!opened && got.find("\r\n\r\n") != std::string::npos) {
      opened = true;
      once_open();
    }
  }
  return got;
}

int connect_loopback(std::uint16_t port, int receive_buffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (receive_buffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace kestrelon::testing
