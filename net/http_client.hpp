// The HTTPS client of every provider.
//
// One HttpClient holds a configuration (time limits, the TLS trust store) and is shared
// by all calls of the provider object that owns it; each send() opens its own
// connection. TLS peers are always verified: system CAs (plus a CA that the options add,
// for tests), SNI and a host-name check. Plain http is accepted only for loopback hosts.
//
// send() is a lazy coroutine: nothing is resolved or sent before it is first awaited.
// The whole-request deadline (when set) counts from the start of send() to the end of
// the streamed body; the idle limit bounds every single wait for the peer.
//
// Thread safety: an HttpClient may be used by several tasks at once. A Response is read
// by one task at a time; dropping it closes the connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace kestrelon::net {

using namespace std::chrono_literals;

struct ClientOptions {
  // Whole request, from connecting to the end of the body; none for no limit.
  std::optional<std::chrono::milliseconds> timeout;
  // Longest wait for any single step of the peer (connect, a reply byte, a frame).
  std::chrono::milliseconds idle = 20s;
  // PEM certificates trusted in addition to the system's (tests use their own CA).
  std::string extra_ca_pem;
  // A loopback host's certificate is not checked (a service on this machine with a
  // self-signed certificate, as a game's own client has); every other host's still is.
  bool trust_loopback = false;
};

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<Header> headers;
  std::string body;
};

// Errors of the network layer are descriptions; each provider maps them to its error.
using NetError = std::string;
template <class T>
using NetResult = std::expected<T, NetError>;

class Response {
 public:
  virtual ~Response() = default;
  virtual std::uint16_t status() const = 0;
  // The first value of a reply header (case-insensitive name), empty when absent.
  virtual std::string header(std::string_view name) const = 0;
  // The next bytes of the body as they arrive (never empty), or nothing at its end.
  virtual boost::asio::awaitable<NetResult<std::optional<std::string>>> read_some() = 0;
  // The rest of the body.
  boost::asio::awaitable<NetResult<std::string>> read_all();
};

class HttpClient {
 public:
  explicit HttpClient(ClientOptions options = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  const ClientOptions& options() const;

  // Sends the request and reads the reply's status and headers. Header values are
  // checked first; a bad one fails without connecting, and the error names the header
  // but never shows its value.
  boost::asio::awaitable<NetResult<std::unique_ptr<Response>>> send(Request request) const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// A multipart/form-data body.
class Multipart {
 public:
  Multipart();
  void add_field(std::string_view name, std::string_view value);
  void add_file(std::string_view name, std::string_view filename, std::string_view content_type,
                std::string_view bytes);
  // The value of the Content-Type header, with the boundary.
  std::string content_type() const;
  // The finished body (the closing boundary added).
  std::string body() const;

 private:
  void open_part(std::string_view name);
  std::string boundary_;
  std::string body_;
};

}  // namespace kestrelon::net
