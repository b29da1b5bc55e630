// The server-sent event splitter: cuts a byte stream into the data texts of its events.
// Events end only at two LF bytes; CR before LF is part of the line end; only "data:"
// lines count (leading white space of their value removed), joined by LF.
//
// The buffer is capped: a peer that sends more than max_buffer bytes without ending an
// event makes the splitter fail, so a bad reply cannot grow memory without bound.
//
// Not thread-safe; one per reply.
#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kestrelon {

class SseSplitter {
 public:
  static constexpr std::size_t kMaxBuffer = 1024 * 1024;
  explicit SseSplitter(std::size_t max_buffer = kMaxBuffer) : max_buffer_(max_buffer) {}

  // Appends bytes and takes out the complete events. False when the pending event grew
  // beyond the cap (the splitter then holds nothing more).
  bool feed(std::string_view bytes);
  // The body has ended: a pending event without its blank line is delivered.
  void finish();
  // The oldest complete event's data text.
  std::optional<std::string> pop();

 private:
  void take_events();
  std::string buffer_;
  std::size_t searched_ = 0;  // bytes of buffer_ already known to hold no LF LF
  std::deque<std::string> events_;
  std::size_t max_buffer_;
};

// The data text of one raw event (its bytes up to and including the LF LF), or nothing
// when it has no "data:" line.
std::optional<std::string> sse_data_text(std::string_view raw);

}  // namespace kestrelon
