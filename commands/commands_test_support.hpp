// The application state of the commands' tests (testing/app_fixture.hpp) with a way to
// run a command: call() runs one command through the dispatcher and waits for its answer.
//
// Not thread-safe; the test's thread drives it.
#pragma once

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "commands/command.hpp"
#include "commands/dispatch.hpp"
#include "core/json.hpp"
#include "testing/app_fixture.hpp"

namespace kestrelon::testing {

// A reply as one text to compare: "ok " and the result, or the refusal.
inline std::string error_of(const commands::Reply& r) {
  return r ? "ok " + r->text() : r.error();
}

class CommandFixture : public AppFixture {
 public:
  using AppFixture::AppFixture;

  // The answer of one call through the dispatcher, at most 10 s of real time; a name
  // that is not a command answers as the desktop shell answers it.
  commands::Reply call(std::string_view name, json::Value args = json::Object{}) {
    auto answer = std::make_shared<std::promise<commands::Reply>>();
    auto future = answer->get_future();
    auto once = std::make_shared<std::once_flag>();
    const bool handled =
        commands::dispatch_command(state, name, std::move(args), [answer, once](commands::Reply r) {
          std::call_once(*once, [&] { answer->set_value(std::move(r)); });
        });
    if (!handled) return std::unexpected("Command " + std::string(name) + " not found");
    if (future.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::unexpected(std::string("no answer in time"));
    return future.get();
  }
  // Parses JSON arguments written as text.
  commands::Reply call(std::string_view name, std::string_view args) {
    auto parsed = json::parse(args);
    if (!parsed) throw std::runtime_error("bad test arguments: " + parsed.error().text());
    return call(name, std::move(*parsed));
  }
  commands::Reply call(std::string_view name, const char* args) {
    return call(name, std::string_view(args));
  }
};

}  // namespace kestrelon::testing
