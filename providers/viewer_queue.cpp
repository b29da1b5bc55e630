/*
 * Talks to the hosted queue service over HTTP in two steps: const methods prepare a request, and
 * the coroutines send it through relay_send and turn the answer into a result. A poll carries its
 * bearer from the start and reads the body as a QueuePage; ack and set_muted share viewer_send,
 * which adds the bearer and wants a JSON body. The members are set once in the constructor, so
 * calls share no changing state.
 */
#include "providers/viewer_queue.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "net/url.hpp"
#include "providers/hosted_account.hpp"
#include "providers/hosted_writer.hpp"

namespace kestrelon {

// The base URL loses its trailing slashes because the paths appended to it begin with one. The
// channel is normalised here once, so channel() and the request paths agree: " MyChan\t" becomes
// "mychan".
HostedViewerQueue::HostedViewerQueue(std::string base_url, std::string device_token,
                                     std::string_view channel, net::ClientOptions options)
    : base_url_(net::without_trailing_slashes(std::move(base_url))),
      device_token_(std::move(device_token)),
      channel_(utf8::ascii_lower(utf8::trim(channel))),
      client_(std::move(options)) {}

// Channel and request ids go in as single path segments: an id holding "/", "?" or ".."
// must not reach another endpoint of the service with the device token.
std::string HostedViewerQueue::channel_path() const {
  return base_url_ + "/v1/channels/" + net::encode_segment(channel_);
}

net::Request HostedViewerQueue::poll_request(std::uint64_t wait_seconds) const {
  // A larger wait is lowered to 25, which keeps the long poll well inside the 40 s default limits;
  // a wait of 60 is sent as wait=25.
  const std::uint64_t wait = std::min(wait_seconds, kViewerPollMaxWait);
  net::Request request;
  request.url = fmt::format("{}/queue?wait={}", channel_path(), wait);
  request.headers.push_back(net::Header{"Authorization", bearer(device_token_)});
  return request;
}

net::Request HostedViewerQueue::ack_request(std::string_view trigger_id,
                                            const AckReport& report) const {
  net::Request request;
  request.method = "POST";
  request.url = channel_path() + "/queue/" + net::encode_segment(trigger_id) + "/ack";
  request.headers.push_back(net::Header{"Content-Type", "application/json"});
  // The report is serialised here, so the request holds its own copy of the outcome.
  request.body = ack_body(report);
  return request;
}

net::Request HostedViewerQueue::mute_request(bool muted) const {
  net::Request request;
  request.method = "POST";
  request.url = channel_path() + "/mute";
  request.headers.push_back(net::Header{"Content-Type", "application/json"});
  request.body = mute_body(muted);
  return request;
}

Task<ProviderResult<QueuePage>> HostedViewerQueue::poll(std::uint64_t wait_seconds) {
  auto body = co_await relay_send(client_, poll_request(wait_seconds));
  if (!body) co_return std::unexpected(std::move(body.error()));
  auto page = read_queue_page(*body);
  // A body that arrives but doesn't read as a page is a protocol error, unlike the transport and
  // status errors passed on above.
  if (!page) co_return std::unexpected(ProviderError::protocol(page.error().text()));
  co_return std::move(*page);
}

Task<ProviderResult<json::Value>> HostedViewerQueue::viewer_send(net::Request request) const {
  // Requests given to viewer_send must not already hold an Authorization header, or it would be
  // sent twice.
  request.headers.push_back(net::Header{"Authorization", bearer(device_token_)});
  auto body = co_await relay_send(client_, std::move(request));
  if (!body) co_return std::unexpected(std::move(body.error()));
  co_return relay_json_body(*body);
}

Task<ProviderResult<void>> HostedViewerQueue::ack(std::string_view trigger_id,
                                                  const AckReport& report) {
  // The JSON value itself is dropped, but it must parse: a 200 with an empty body makes the
  // acknowledgement fail.
  auto sent = co_await viewer_send(ack_request(trigger_id, report));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return ProviderResult<void>{};
}

Task<ProviderResult<void>> HostedViewerQueue::set_muted(bool muted) {
  auto sent = co_await viewer_send(mute_request(muted));
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  co_return ProviderResult<void>{};
}

}  // namespace kestrelon
