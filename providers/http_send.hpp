// One request to a provider's HTTP API where only a 2xx answer is of use: anything else
// becomes the provider's own error, made from the status and the body.
//
// Thread safety: one call per task; the client may be shared by several calls.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/http_client.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

using StatusErrorMaker = ProviderError (*)(std::uint16_t status, std::string body);

// `client` must outlive the returned task.
Task<ProviderResult<std::unique_ptr<net::Response>>> send_checked(const net::HttpClient& client,
                                                                  net::Request request,
                                                                  StatusErrorMaker on_status);

}  // namespace kestrelon
