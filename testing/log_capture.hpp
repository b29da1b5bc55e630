// Every line that the given loggers write while a LogCapture lives, for tests that check
// what a module logs. Header-only.
//
// Thread safety: the loggers may write from any thread; text() may be called meanwhile.
#pragma once

#include <initializer_list>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

namespace kestrelon::testing {

class LogCapture {
 public:
  LogCapture(std::initializer_list<spdlog::logger*> loggers) : loggers_(loggers) {
    for (spdlog::logger* log : loggers_)
      log->sinks().push_back(sink_);
  }
  ~LogCapture() {
    for (spdlog::logger* log : loggers_)
      std::erase(log->sinks(), sink_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_ =
      std::make_shared<spdlog::sinks::ostream_sink_mt>(out_, true);
  std::vector<spdlog::logger*> loggers_;
};

}  // namespace kestrelon::testing
