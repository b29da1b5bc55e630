// URL pieces for the network layer: splitting an absolute http(s)/ws(s) URL, the rule
// that plain schemes are for loopback hosts only, header-value checks and
// percent-encoding of one path segment.
//
// Thread safety: pure functions.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace kestrelon::net {

struct Url {
  std::string scheme;  // lower-case: "http", "https", "ws", "wss"
  std::string host;    // without the brackets of an IPv6 literal
  std::uint16_t port = 0;
  std::string target;  // path and query, at least "/"
  bool secure() const { return scheme == "https" || scheme == "wss"; }
  bool websocket() const { return scheme == "ws" || scheme == "wss"; }
  // The Host header's value: the host, with the port when it is not the default.
  std::string host_header() const;
};

// Parses an absolute URL. A plain http or ws URL is refused unless its host is a
// loopback address, so that keys and tokens never travel in clear.
std::expected<Url, std::string> parse_url(std::string_view text);

// "localhost", 127.0.0.0/8 and ::1.
bool is_loopback_host(std::string_view host);

// A value we may send as a header: no byte below 32 but tab, and no 127.
bool valid_header_value(std::string_view value);

// Percent-encodes everything but the unreserved characters, so that an id stays one
// path segment or one query value whatever it holds.
std::string encode_segment(std::string_view text);

// A base URL without its trailing "/" (all of them), so that "base + /path" has one.
std::string without_trailing_slashes(std::string url);

}  // namespace kestrelon::net
