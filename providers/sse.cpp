/*
 * Cuts a byte stream into events and reduces each to its data text. Fed bytes collect in a buffer,
 * from which complete events move to a queue that pop empties in order of arrival. Once the body
 * ends, finish flushes what is left.
 */
#include "providers/sse.hpp"

#include "core/json.hpp"
#include "core/utf8.hpp"

namespace kestrelon {

std::optional<std::string> sse_data_text(std::string_view raw) {
  // Repair works on a whole event, not on a chunk, so a character split between two chunks is
  // joined first.
  const std::string text = json::repair_utf8(raw);
  std::optional<std::string> data;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto lf = rest.find('\n');
    std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
    if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    if (line.substr(0, 5) != "data:") continue;
    std::string_view value = utf8::trim_start(line.substr(5));
    if (data) {
      *data += '\n';
      *data += value;
    } else {
      // A "data:" line without a value still counts: the result is an empty text, not nothing.
      data.emplace(value);
    }
  }
  return data;
}

void SseSplitter::take_events() {
  for (;;) {
    // Steps back one byte because the LF pair may straddle two feeds: after "a\n" searched_ is 2,
    // and a following "\n" completes the match at index 1.
    std::size_t from = searched_ > 0 ? searched_ - 1 : 0;
    auto at = buffer_.find("\n\n", from);
    if (at == std::string::npos) {
      searched_ = buffer_.size();
      return;
    }
    if (auto data = sse_data_text(std::string_view(buffer_).substr(0, at + 2))) {
      events_.push_back(std::move(*data));
    }
    buffer_.erase(0, at + 2);
    searched_ = 0;
  }
}

bool SseSplitter::feed(std::string_view bytes) {
  buffer_ += bytes;
  take_events();
  // Checked after complete events are taken out, so only the unfinished remainder counts against
  // the cap.
  if (buffer_.size() > max_buffer_) {
    buffer_.clear();
    searched_ = 0;
    return false;
  }
  return true;
}

void SseSplitter::finish() {
  if (buffer_.empty()) return;
  buffer_ += "\n\n";
  take_events();
}

std::optional<std::string> SseSplitter::pop() {
  if (events_.empty()) return std::nullopt;
  std::string e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace kestrelon
