// A private sound server for tests: a PulseAudio daemon in its own runtime folder with
// null sinks of chosen names, descriptions, rates and channel counts, reached through its
// own socket. Starting it points this process's libpulse clients at it (PULSE_SERVER);
// stopping it kills the daemon and its helpers by pid.
//
// An idle null sink sleeps in 2-second blocks, so a capture opened on its monitor gets
// almost nothing at first: the server keeps one monitor reader per sink and cycles each
// sink's suspension once at start, which wakes them for good.
//
// Not thread-safe; one owner.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// Starts a program found on the search path with standard input from /dev/null and its
// standard output and error written to the given files; `env` replaces the environment
// when given.
std::expected<pid_t, std::string> spawn_program(const std::vector<std::string>& argv,
                                                const std::filesystem::path& out = "/dev/null",
                                                const std::filesystem::path& err = "/dev/null",
                                                const std::vector<std::string>* env = nullptr);
// Waits for the program to end, killing it once the limit has passed (then -1); its exit
// status otherwise.
int wait_program(pid_t pid, std::chrono::milliseconds limit);
// Runs a program to its end within the limit; its standard error text when it fails.
std::expected<void, std::string> run_program(
    const std::vector<std::string>& argv,
    std::chrono::milliseconds limit = std::chrono::seconds(30));

struct NullSink {
  std::string name;         // the server's sink name ("speaker")
  std::string description;  // the friendly name a user sees ("TestSpeaker")
  std::uint32_t rate = 48000;
  std::uint16_t channels = 2;
};

struct PulseServerOptions {
  std::vector<NullSink> sinks;
  // Sink name made the default; empty leaves the server's choice.
  std::string default_sink;
};

// Raw float samples recorded from a sink's monitor by a separate parec process.
class MonitorRecording {
 public:
  MonitorRecording(pid_t pid, std::filesystem::path file, std::uint32_t rate,
                   std::uint16_t channels);
  ~MonitorRecording();
  MonitorRecording(const MonitorRecording&) = delete;
  MonitorRecording& operator=(const MonitorRecording&) = delete;

  // Stops the recorder and returns what it wrote (interleaved float samples).
  std::vector<float> finish();
  std::uint32_t rate() const { return rate_; }
  std::uint16_t channels() const { return channels_; }

 private:
  pid_t pid_;
  std::filesystem::path file_;
  std::uint32_t rate_;
  std::uint16_t channels_;
};

class PulseServer {
 public:
  static std::expected<std::unique_ptr<PulseServer>, std::string> start(PulseServerOptions options);
  ~PulseServer();
  PulseServer(const PulseServer&) = delete;
  PulseServer& operator=(const PulseServer&) = delete;

  // "unix:<socket path>", as PULSE_SERVER takes it.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  // Runs pactl against this server; its standard output, or its error text.
  std::expected<std::string, std::string> pactl(const std::vector<std::string>& args) const;
  // Starts recording the sink's monitor as float samples at the given format.
  std::expected<std::unique_ptr<MonitorRecording>, std::string> record_monitor(
      const std::string& sink, std::uint32_t rate = 48000, std::uint16_t channels = 1) const;
  // Loads another null sink; returns its module index.
  std::expected<std::uint32_t, std::string> add_sink(const NullSink& sink);
  std::expected<void, std::string> unload_module(std::uint32_t index);
  // Kills the daemon by its pid, as a crash would; its clients' streams fail.
  void kill();
  // Starts it again on the same socket with the sinks it started with (not those added
  // later), as after a crash or an update; kills it first when it runs.
  std::expected<void, std::string> restart();
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  PulseServer() = default;
  std::expected<void, std::string> wake_sink(const std::string& name);
  std::expected<void, std::string> launch();

  TempDir dir_{"kestrelon-pulse"};
  std::string address_;
  pid_t pid_ = -1;
  std::vector<pid_t> keepers_;
  std::vector<std::string> env_;
  std::vector<NullSink> sinks_;
};

}  // namespace kestrelon::testing
