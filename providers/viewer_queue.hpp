// The hosted service's queue of viewer-paid lines: the long poll of the relay loop, the
// acknowledgement of each request once its line was spoken or dropped, and the mute flag
// the service keeps per channel.
//
// Thread safety: HostedViewerQueue is immutable; a poll, acknowledgements and a mute
// change may run at the same time from different tasks.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "net/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/viewer_queue_records.hpp"

namespace kestrelon {

using namespace std::chrono_literals;

class ViewerQueue {
 public:
  virtual ~ViewerQueue() = default;
  // The channel id in use (trimmed, lower-case).
  virtual std::string_view channel() const = 0;
  // Long-polls the queue; the service holds the request at most min(wait_seconds, 25) s.
  virtual Task<ProviderResult<QueuePage>> poll(std::uint64_t wait_seconds) = 0;
  // Reports one request's outcome; the report is borrowed until the call completes.
  virtual Task<ProviderResult<void>> ack(std::string_view trigger_id, const AckReport& report) = 0;
  virtual Task<ProviderResult<void>> set_muted(bool muted) = 0;
};

inline constexpr std::uint64_t kViewerPollMaxWait = 25;

class HostedViewerQueue final : public ViewerQueue {
 public:
  HostedViewerQueue(std::string base_url, std::string device_token, std::string_view channel,
                    net::ClientOptions options = default_options());

  // A 40 s whole-request limit; the idle limit is as long, since the service may hold
  // the long poll silent for up to 25 s.
  static net::ClientOptions default_options() {
    return {.timeout = 40s, .idle = 40s, .extra_ca_pem = {}};
  }

  std::string_view channel() const override { return channel_; }
  Task<ProviderResult<QueuePage>> poll(std::uint64_t wait_seconds) override;
  Task<ProviderResult<void>> ack(std::string_view trigger_id, const AckReport& report) override;
  Task<ProviderResult<void>> set_muted(bool muted) override;

  // The shared sending step of ack and set_muted: the bearer is added, and a 2xx body
  // must be JSON.
  Task<ProviderResult<json::Value>> viewer_send(net::Request request) const;

  // The prepared requests (the bearer of ack and mute is added by viewer_send).
  net::Request poll_request(std::uint64_t wait_seconds) const;
  net::Request ack_request(std::string_view trigger_id, const AckReport& report) const;
  net::Request mute_request(bool muted) const;

 private:
  std::string channel_path() const;

  std::string base_url_;
  std::string device_token_;
  std::string channel_;
  net::HttpClient client_;
};

}  // namespace kestrelon
