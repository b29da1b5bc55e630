#include "hotkeyd/status_line.hpp"

#include <cstdio>

#include "core/json.hpp"

namespace kestrelon {

namespace {

struct Fields {
  std::string out;
  void text(const char* key, const std::string& value) {
    out += ",\"";
    out += key;
    out += "\":";
    json::append_quoted(out, value);
  }
};

}  // namespace

std::string format_status_line(const StatusLine& line) {
  static constexpr const char* kTypes[] = {"ready", "press", "unsupported", "error"};
  Fields f;
  f.out = "{\"type\":";
  json::append_quoted(f.out, kTypes[line.index()]);
  if (const auto* ready = std::get_if<ReadyLine>(&line)) {
    f.out += ",\"count\":" + std::to_string(ready->count);
  } else if (const auto* press = std::get_if<PressLine>(&line)) {
    f.text("keys", press->keys);
    f.text("action", press->action);
  } else if (const auto* unsupported = std::get_if<UnsupportedLine>(&line)) {
    f.text("reason", unsupported->reason);
  } else {
    f.text("message", std::get<ErrorLine>(line).message);
  }
  f.out += "}\n";
  return std::move(f.out);
}

std::recursive_mutex& stdout_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void write_status_line(const StatusLine& line) {
  const std::string text = format_status_line(line);
  std::lock_guard lock(stdout_lock());
  // A failed or short write is not retried; the line feed ends the text either way, so
  // the next line starts on a line of its own.
  if (std::fwrite(text.data(), 1, text.size(), stdout) < text.size()) std::fputc('\n', stdout);
  std::fflush(stdout);
}

}  // namespace kestrelon
