// The server-sent event reader of the writers, over a streamed HTTP reply, and the
// TextStream that both writers build on it.
//
// Not thread-safe: one reader per reply, read by one task at a time.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "net/http_client.hpp"
#include "providers/provider.hpp"
#include "providers/sse.hpp"

namespace kestrelon {

class SseReader {
 public:
  explicit SseReader(std::unique_ptr<net::Response> body,
                     std::size_t max_buffer = SseSplitter::kMaxBuffer)
      : body_(std::move(body)), splitter_(max_buffer) {}

  // The next event's data text; Http when reading fails, Protocol "event too large" when
  // an event outgrows the buffer; nothing at the end. After an error only the end.
  Task<std::optional<ProviderResult<std::string>>> next_event();

 private:
  std::unique_ptr<net::Response> body_;
  SseSplitter splitter_;
  bool done_ = false;
};

// Reads each event's data with `item`: a text piece, an error item, or nothing (skip).
class SseTextStream final : public TextStream {
 public:
  using ItemFn = std::optional<ProviderResult<std::string>> (*)(std::string_view data);
  SseTextStream(std::unique_ptr<net::Response> body, ItemFn item)
      : reader_(std::move(body)), item_(item) {}
  Task<std::optional<ProviderResult<std::string>>> next() override;

 private:
  SseReader reader_;
  ItemFn item_;
};

}  // namespace kestrelon
