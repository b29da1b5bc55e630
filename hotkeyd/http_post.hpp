// A small blocking HTTP client for the daemon's requests to the desktop program's local
// API: one POST per call on a new connection, plain HTTP only (the API listens on
// loopback), a time limit over the whole exchange, and every HTTP status returned as a
// reply. Beast stays inside http_post.cpp.
//
// Thread-safe: each call has its own connection and I/O context.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kestrelon {

struct HttpReply {
  unsigned status = 0;
  // Read only for a status outside 200-299, and only when it is at most body_limit bytes.
  std::optional<std::string> body;
};

struct HttpPostOptions {
  std::chrono::milliseconds limit{3000};
  std::size_t body_limit = 10 * 1024 * 1024;
};

// Posts body to url with the given headers; fails with a short text for a URL it cannot
// use, a header value that is not valid, a refused connection, a time-out or any other
// transport error.
std::expected<HttpReply, std::string> http_post(
    const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
    const std::string& body, const HttpPostOptions& options = {});

}  // namespace kestrelon
