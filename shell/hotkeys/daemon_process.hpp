// A long-running child program with piped standard streams, as the hotkey supervisor
// sees it: the lines it prints on standard output and standard error, one at a time, and
// then its end.
//
// The real back end starts the program through ChildProcess: without a shell, in a
// process group of its own, with the provider key variables removed from its environment
// and no descriptor of ours but its three standard streams; its standard input is
// a pipe that stays open until kill(), so a child that watches its input ends when we
// do. A line longer than kMaxDaemonLine is delivered in pieces.
//
// Thread safety: next() is called by one task at a time; kill() and pid() may be called
// from any thread at any time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

namespace kestrelon {

inline constexpr std::size_t kMaxDaemonLine = 64 * 1024;

struct DaemonEvent {
  enum class Kind { out_line, err_line, exited };
  Kind kind = Kind::exited;
  std::string line;  // without the line feed
  // For `exited`: the exit code, or the signal that ended it.
  std::optional<int> exit_code;
  std::optional<int> signal;
};

class DaemonChild {
 public:
  virtual ~DaemonChild() = default;
  virtual int pid() const = 0;
  // The next line, or the end once both streams are closed and the child has ended.
  // After `exited` it must not be called again.
  virtual boost::asio::awaitable<DaemonEvent> next() = 0;
  // Kills the child (never another process) and closes its standard input; idempotent.
  virtual void kill() = 0;
};

struct DaemonLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  // Added to the environment, after the provider key variables were removed.
  std::vector<std::pair<std::string, std::string>> env;
};

using DaemonLauncher = std::function<std::expected<std::shared_ptr<DaemonChild>, std::string>(
    const DaemonLaunch&, const boost::asio::any_io_executor&)>;

// The real back end; fails with "<program>: <the operating system's text>".
std::expected<std::shared_ptr<DaemonChild>, std::string> launch_daemon(
    const DaemonLaunch& launch, const boost::asio::any_io_executor& executor);

}  // namespace kestrelon
