/*
 * Pulls reply chunks through the splitter until an event is ready, then lets the item function
 * turn events into text pieces. Once done_ is set, the body is not read again.
 */
#include "providers/sse_reader.hpp"

namespace kestrelon {

using Item = std::optional<ProviderResult<std::string>>;

Task<Item> SseReader::next_event() {
  for (;;) {
    // Queued events go out before done_ is looked at, since finish() may release a last one after
    // the body has ended.
    if (auto e = splitter_.pop()) co_return Item(std::move(*e));
    if (done_) co_return Item();
    auto chunk = co_await body_->read_some();
    if (!chunk) {
      done_ = true;
      co_return Item(std::unexpected(ProviderError::http(chunk.error())));
    }
    if (!*chunk) {
      done_ = true;
      splitter_.finish();
      continue;
    }
    if (!splitter_.feed(**chunk)) {
      done_ = true;
      body_.reset();  // nothing more will be read: let the connection go
      co_return Item(std::unexpected(ProviderError::protocol("event too large")));
    }
  }
}

Task<Item> SseTextStream::next() {
  for (;;) {
    auto event = co_await reader_.next_event();
    if (!event) co_return Item();
    if (!*event) co_return Item(std::unexpected(std::move(event->error())));
    // An event that yields no item is passed over and the loop reads on.
    if (auto item = item_(**event)) co_return item;
  }
}

}  // namespace kestrelon
