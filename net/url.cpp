/*
 * Cuts a URL into scheme, host, port and target by searching for separators, then checks each
 * piece before it is stored. The loopback rule comes last in parsing, because it needs the
 * finished scheme and the lower-cased host. The remaining functions guard what goes into a
 * request: header values are tested, path segments are encoded, and base URLs are trimmed so that
 * a path can be appended.
 */
#include "net/url.hpp"

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace kestrelon::net {

namespace {

std::uint16_t default_port(std::string_view scheme) {
  return (scheme == "https" || scheme == "wss") ? 443 : 80;
}

bool is_ipv4_loopback(std::string_view host) {
  // Four dotted decimal parts, the first 127.
  int parts = 0;
  std::size_t i = 0;
  unsigned first = 0;
  // The bound includes host.size(), so a trailing dot yields one more, empty part and is refused:
  // "127.0.0.1." fails on its fifth part.
  while (i <= host.size()) {
    std::size_t j = host.find('.', i);
    if (j == std::string_view::npos) j = host.size();
    auto part = host.substr(i, j - i);
    if (part.empty() || part.size() > 3) return false;
    unsigned v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    // from_chars stops at the first non-digit, so the end pointer must be compared too; otherwise
    // "1a" would pass as 1.
    if (ec != std::errc() || p != part.data() + part.size() || v > 255) return false;
    if (parts == 0) first = v;
    ++parts;
    i = j + 1;
    if (j == host.size()) break;
  }
  return parts == 4 && first == 127;
}

}  // namespace

std::string Url::host_header() const {
  // A colon in the host means an IPv6 address, which needs its brackets back so that the port
  // stays distinguishable: "::1" with port 81 on http gives "[::1]:81".
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (port != default_port(scheme)) h += fmt::format(":{}", port);
  return h;
}

bool is_loopback_host(std::string_view host) {
  std::string h = utf8::ascii_lower(host);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  // Names must match as a whole. "localhost.evil.com" is not equal to "localhost", and
  // "127.0.0.1.evil.com" fails in the IPv4 check at "evil", which is longer than three characters.
  return h == "localhost" || h == "::1" || is_ipv4_loopback(h);
}

std::expected<Url, std::string> parse_url(std::string_view text) {
  auto sep = text.find("://");
  if (sep == std::string_view::npos) return std::unexpected(fmt::format("invalid URL: no scheme"));
  Url url;
  url.scheme = utf8::ascii_lower(text.substr(0, sep));
  if (url.scheme != "http" && url.scheme != "https" && url.scheme != "ws" && url.scheme != "wss") {
    return std::unexpected(fmt::format("unsupported URL scheme `{}`", url.scheme));
  }
  std::string_view rest = text.substr(sep + 3);
  auto path_at = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, path_at);
  std::string_view target = path_at == std::string_view::npos ? "" : rest.substr(path_at);
  // The fragment is for the client alone and is not part of an HTTP request target.
  if (auto hash = target.find('#'); hash != std::string_view::npos) target = target.substr(0, hash);
  // Looks at the authority only, so an "@" in the path or query is allowed.
  if (authority.find('@') != std::string_view::npos) {
    return std::unexpected(std::string("invalid URL: user information is not supported"));
  }
  std::string_view host;
  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid URL host"));
    host = authority.substr(1, close - 1);
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::unexpected(std::string("invalid URL host"));
      port = after.substr(1);
    }
  } else {
    auto colon = authority.rfind(':');
    host = authority.substr(0, colon);
    if (colon != std::string_view::npos) port = authority.substr(colon + 1);
  }
  if (host.empty()) return std::unexpected(std::string("invalid URL: empty host"));
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127 || c == '/' || c == '\\' || c == '%') {
      return std::unexpected(std::string("invalid URL host"));
    }
  }
  url.host = utf8::ascii_lower(host);
  url.port = default_port(url.scheme);
  // A colon with nothing after it keeps the scheme's default port.
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    // The range is checked on the wider type, before the cast to 16 bits could wrap 70000 to 4464.
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) {
      return std::unexpected(std::string("invalid URL port"));
    }
    url.port = static_cast<std::uint16_t>(v);
  }
  if (target.empty()) {
    url.target = "/";
  } else if (target.front() == '?') {
    url.target = "/" + std::string(target);
  } else {
    url.target = std::string(target);
  }
  // A space or line break here would end the target early within the request line.
  for (char c : url.target) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 32 || u == 127) return std::unexpected(std::string("invalid URL path"));
  }
  if (!url.secure() && !is_loopback_host(url.host)) {
    return std::unexpected(fmt::format("plain {} is allowed only for loopback hosts; use {}",
                                       url.scheme, url.websocket() ? "wss" : "https"));
  }
  return url;
}

bool valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    // Where char is signed, bytes from 128 up are negative and would compare as below 32; the cast
    // lets UTF-8 text through.
    auto u = static_cast<unsigned char>(c);
    return (u < 32 && u != '\t') || u == 127;
  });
}

std::string encode_segment(std::string_view text) {
  // "." and ".." would climb the path once a server normalises it.
  if (text == ".") return "%2E";
  if (text == "..") return "%2E%2E";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    bool unreserved = (u >= 'A' && u <= 'Z') || (u >= 'a' && u <= 'z') || (u >= '0' && u <= '9') ||
                      u == '-' || u == '.' || u == '_' || u == '~';
    if (unreserved) {
      out += c;
    } else {
      // Works byte by byte, so a two-byte UTF-8 character becomes two escapes: C3 A9 gives
      // "%C3%A9".
      out += fmt::format("%{:02X}", u);
    }
  }
  return out;
}

std::string without_trailing_slashes(std::string url) {
  while (url.ends_with('/'))
    url.pop_back();
  return url;
}

}  // namespace kestrelon::net
