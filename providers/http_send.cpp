/*
 * Sends one request and lets only a 2xx reply through, its body still unread; a transport failure
 * or any other status comes back as an error.
 */
#include "providers/http_send.hpp"

#include <utility>

namespace kestrelon {

Task<ProviderResult<std::unique_ptr<net::Response>>> send_checked(const net::HttpClient& client,
                                                                  net::Request request,
                                                                  StatusErrorMaker on_status) {
  auto response = co_await client.send(std::move(request));
  if (!response) co_return std::unexpected(ProviderError::http(response.error()));
  auto status = (*response)->status();
  if (status < 200 || status > 299) {
    // The body serves only to describe the failure: if reading it fails too, the status is still
    // reported, with an empty body.
    auto body = co_await (*response)->read_all();
    co_return std::unexpected(on_status(status, body ? *body : std::string()));
  }
  co_return std::move(*response);
}

}  // namespace kestrelon
