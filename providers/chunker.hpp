// Cuts a written reply, arriving in small pieces, into speakable pieces (sentences,
// clauses, runs of words) while the writer is still writing. The first piece of a line
// is cut early; no cut falls inside a bracketed delivery tag or at "..."; every piece is
// bounded in length.
//
// One chunker per line, owned by that line; not thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kestrelon {

struct TextChunker {
  std::string buffer;
  std::size_t soft_len = 90;   // after a scan without a cut, cut at the last clause mark
  std::size_t max_len = 160;   // a character ending at or beyond this forces a cut
  std::size_t first_len = 40;  // early cut of the line's first piece; 0 turns it off
  bool first_sent = false;
};

// Appends the text and returns the finished pieces, each trimmed and non-empty.
std::vector<std::string> chunker_push(TextChunker& chunker, std::string_view text);

// Takes what is left at the end of the line: the trimmed buffer (maybe empty).
std::string chunker_flush(TextChunker& chunker);

}  // namespace kestrelon
