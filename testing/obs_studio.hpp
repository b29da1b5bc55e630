// A real OBS Studio for tests, with its WebSocket server switched on and a password, in
// a private desktop (X server, session bus, home and configuration folders).
//
// OBS's WebSocket server listens on every interface and cannot be bound to loopback, so
// a test that starts it first moves itself into a network namespace of its own
// (enter_private_network), where the port is reachable only from inside the test
// process and its children.
//
// Not thread-safe; one owner. Stopping kills OBS by pid (it has no SIGTERM handler).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "core/json.hpp"
#include "testing/desktop_session.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// Moves the calling thread (and every thread and child it starts later) into a new
// network namespace with only the loopback interface, switched on. Call it before the
// test starts threads. The error says why it cannot (no permission, no kernel support).
std::expected<void, std::string> enter_private_network();

struct ObsStudioOptions {
  std::string password = "kestrelon-test";
  std::uint16_t port = 4455;
};

class ObsStudio {
 public:
  static std::expected<std::unique_ptr<ObsStudio>, std::string> start(ObsStudioOptions options);
  ~ObsStudio();
  ObsStudio(const ObsStudio&) = delete;
  ObsStudio& operator=(const ObsStudio&) = delete;

  std::uint16_t port() const { return options_.port; }
  const std::string& password() const { return options_.password; }
  // Kills OBS at once, as a crash would.
  void kill();
  // Starts OBS again on the same configuration folder and waits for its port.
  std::expected<void, std::string> restart();

 private:
  ObsStudio() = default;
  std::expected<void, std::string> launch();

  ObsStudioOptions options_;
  TempDir dir_{"kestrelon-obs"};  // OBS's own output
  std::unique_ptr<DesktopSession> desktop_;
  pid_t pid_ = -1;
};

// One request to OBS on a connection of its own (blocking, a few seconds at most), for
// setting OBS up and checking it from a test: the response data or the error text.
std::expected<json::Value, std::string> obs_call(std::uint16_t port, const std::string& password,
                                                 const std::string& type, json::Value data);

// Creates a looping media input playing the file in OBS's current program scene.
std::expected<void, std::string> obs_add_media_input(std::uint16_t port,
                                                     const std::string& password,
                                                     const std::string& name,
                                                     const std::filesystem::path& file);

// The input's level in dB as OBS reports it.
std::expected<float, std::string> obs_input_db(std::uint16_t port, const std::string& password,
                                               const std::string& name);

// The mean level (linear magnitude, all channels) of one input in OBS's own volume meters
// over the given time.
std::expected<double, std::string> obs_meter_level(std::uint16_t port, const std::string& password,
                                                   const std::string& name,
                                                   std::chrono::milliseconds duration);

}  // namespace kestrelon::testing
