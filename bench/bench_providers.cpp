// Costs on the road of one spoken line: the chunker over a long reply, one text piece
// from the writer's event stream to the speaker's request, and decoding speech audio.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "core/base64.hpp"
#include "providers/anthropic_events.hpp"
#include "providers/audio_decode.hpp"
#include "providers/cartesia_messages.hpp"
#include "providers/chunker.hpp"
#include "providers/delivery_tags.hpp"
#include "providers/sse.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Times three separate stages on synthetic input, each in its own block of main: cutting text into
// pieces, turning stream events into request texts, and decoding base64 audio. Input is built
// before the clock starts, so only the stage itself is measured. Each block also adds up the sizes
// of its results and prints them, which keeps the work from being optimised away.
double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// A reply as a model writes it: short pieces, tags, clauses and sentences.
std::vector<std::string> reply_pieces(int sentences) {
  // The spaces lead the words, so the pieces join into running text without a separator. The count
  // passed in repeats this whole list of 21 pieces: 2000 gives 42000.
  const char* words[] = {"Oh",      " wow,",    " that",    " was",       " a",       " clean",
                         " flick",  " on",      " the",     " [excited]", " second",  " guy.",
                         " Now",    " rotate;", " they",    " are",       " pushing", " mid",
                         " again!", " Stay",    " sharp..."};
  std::vector<std::string> pieces;
  for (int s = 0; s < sentences; ++s) {
    for (const char* w : words)
      pieces.emplace_back(w);
  }
  return pieces;
}

std::string sse_event(const std::string& piece) {
  std::string escaped;
  for (char c : piece) {
    // The words above hold no control characters, so these two are the only characters that need
    // escaping. The blank line after the data line ends the event.
    if (c == '"' || c == '\\') escaped += '\\';
    escaped += c;
  }
  return R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
         escaped + "\"}}\n\n";
}

}  // namespace

int main() {
  // Chunker throughput on a long reply.
  {
    auto pieces = reply_pieces(2000);
    std::size_t bytes = 0;
    for (const auto& p : pieces)
      bytes += p.size();
    std::size_t cut = 0;
    auto start = Clock::now();
    const int rounds = 5;
    for (int r = 0; r < rounds; ++r) {
      kestrelon::TextChunker ch;
      for (const auto& p : pieces)
        cut += kestrelon::chunker_push(ch, p).size();
      // The flush takes what the pushes still held back, and counts as one piece if there was
      // anything.
      cut += kestrelon::chunker_flush(ch).empty() ? 0 : 1;
    }
    double s = seconds_since(start);
    std::printf("chunker: %zu pieces out\n", cut);
    std::printf("figure chunker_throughput %.1f MB/s\n", bytes * rounds / s / 1e6);
  }

  // One text piece from the event stream to the speaker's request.
  {
    auto pieces = reply_pieces(200);
    std::vector<std::string> events;
    for (const auto& p : pieces)
      events.push_back(sse_event(p));
    kestrelon::CartesiaRequestParts parts{"sonic-3.6", "a0e99841-438c-4a64-b679-ae501e7d6091",
                                          "ks-1765830000000000000", 24000};
    std::size_t sent_bytes = 0;
    const int rounds = 20;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      // New state for each round, so that no text or delivery carries over from the round before.
      kestrelon::SseSplitter splitter;
      kestrelon::TextChunker ch;
      kestrelon::Delivery delivery;
      for (const auto& e : events) {
        splitter.feed(e);
        // A feed need not complete exactly one event, so the splitter is drained until it is
        // empty.
        while (auto data = splitter.pop()) {
          auto item = kestrelon::anthropic_event_item(*data);
          // Two layers are checked: the outer one is empty when the event gave no result, the
          // inner one when the result carries no text.
          if (!item || !*item) continue;
          for (const auto& piece : kestrelon::chunker_push(ch, **item)) {
            // A piece without a delivery tag keeps the delivery of the piece before it.
            if (auto d = kestrelon::delivery_from_tags(piece)) delivery = *d;
            std::string text = kestrelon::strip_tags(piece);
            sent_bytes +=
                kestrelon::cartesia_request_text(parts, text + " ", true, delivery).size();
          }
        }
      }
    }
    double s = seconds_since(start);
    std::printf("chunk_to_send: %zu request bytes\n", sent_bytes);
    // Divides by the events fed in, not the requests made: 4200 events over 20 rounds is 84000.
    std::printf("figure chunk_to_send_us %.2f us\n",
                s / (static_cast<double>(events.size()) * rounds) * 1e6);
  }

  // One second of 24 kHz speech as base64 of 32-bit floats.
  {
    std::vector<float> samples(24000);
    for (std::size_t i = 0; i < samples.size(); ++i) {
      samples[i] = static_cast<float>(std::sin(static_cast<double>(i) * 0.05) * 0.5);
    }
    // Copies the floats' own bytes, 96000 in all, which match the little-endian decoder only on a
    // little-endian machine.
    std::string raw(reinterpret_cast<const char*>(samples.data()), samples.size() * 4);
    std::string b64 = kestrelon::base64_encode(raw);
    const int rounds = 200;
    std::size_t n = 0;
    auto start = Clock::now();
    for (int r = 0; r < rounds; ++r) {
      auto bytes = kestrelon::base64_decode(b64);
      n += kestrelon::f32le_samples(*bytes).size();
    }
    double s = seconds_since(start) / rounds;
    std::printf("base64 decode: %zu samples\n", n);
    // One round decodes one second of audio, so the inverse is the multiple of real time: 0.5 ms
    // gives 2000 x.
    std::printf("figure base64_f32_decode_realtime_x %.0f x\n", 1.0 / s);
  }
  return 0;
}
