/*
 * Builds the client context in which certificate checks are set up, with failures and exceptions
 * both turned into error texts, and tells IP addresses from host names.
 */
#include "net/tls.hpp"

#include <boost/asio/ip/address.hpp>

namespace kestrelon::net {

namespace ssl = boost::asio::ssl;

NetResult<std::shared_ptr<ssl::context>> make_client_tls(std::string_view extra_ca_pem) {
  try {
    auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
    ctx->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                     ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
    boost::system::error_code ec;
    ctx->set_default_verify_paths(ec);
    if (ec) return std::unexpected("cannot load the system certificates: " + ec.message());
    if (!extra_ca_pem.empty()) {
      // Adds to the system certificates loaded above rather than replacing them.
      ctx->add_certificate_authority(boost::asio::buffer(extra_ca_pem.data(), extra_ca_pem.size()),
                                     ec);
      if (ec) return std::unexpected("cannot load the trusted certificate: " + ec.message());
    }
    ctx->set_verify_mode(ssl::verify_peer);
    return ctx;
  } catch (const std::exception& e) {
    return std::unexpected(std::string("cannot set up TLS: ") + e.what());
  }
}

bool is_ip_literal(const std::string& host) {
  boost::system::error_code ec;
  // Expects an IPv6 address without brackets, as parse_url stores it: "::1" is a literal, "[::1]"
  // is not.
  boost::asio::ip::make_address(host, ec);
  return !ec;
}

}  // namespace kestrelon::net
