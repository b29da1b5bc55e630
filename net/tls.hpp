// TLS client contexts that verify their peer. Internal to the network layer: only its
// .cpp files include this (it pulls in Asio's SSL headers).
//
// Thread safety: a context, once made, is shared read-only by its connections;
// prepare_tls touches only its own stream.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>

#include "net/http_client.hpp"

namespace kestrelon::net {

// System CAs plus the extra PEM certificates, peer verification on.
NetResult<std::shared_ptr<boost::asio::ssl::context>> make_client_tls(
    std::string_view extra_ca_pem);

// SNI (for host names) and the host-name check on one connection, before its handshake.
template <class Stream>
NetResult<void> prepare_tls(boost::asio::ssl::stream<Stream>& stream, const std::string& host);

bool is_ip_literal(const std::string& host);

template <class Stream>
NetResult<void> prepare_tls(boost::asio::ssl::stream<Stream>& stream, const std::string& host) {
  if (!is_ip_literal(host)) {
    if (SSL_set_tlsext_host_name(stream.native_handle(), host.c_str()) != 1) {
      return std::unexpected(std::string("cannot set the TLS server name"));
    }
  }
  stream.set_verify_mode(boost::asio::ssl::verify_peer);
  stream.set_verify_callback(boost::asio::ssl::host_name_verification(host));
  return {};
}

}  // namespace kestrelon::net
