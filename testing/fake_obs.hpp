// A loopback stand-in for OBS's WebSocket server (obs-websocket 5) on 127.0.0.1, for what
// real OBS cannot be made to do: stall, send garbage or an oversized message, or drop the
// connection in the middle of a request. It greets with Hello (asking for a password proof
// when it has a password), checks Identify, and answers GetInputVolume, SetInputVolume and
// GetInputList over a table of inputs. Every request it receives is recorded.
//
// Thread safety: every member may be called from any thread; connections are served on
// the server's own threads.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

enum class FakeObsFault {
  stall,      // read the request, never answer
  garbage,    // answer with a text that is not JSON
  oversized,  // answer with a 2 MiB text message
  close,      // drop the TCP connection instead of answering
  refuse,     // answer with result false and a comment
};

struct FakeObsOptions {
  // A password proof is asked for when set.
  std::optional<std::string> password;
  std::string version = "5.1.0";
  // Input name, kind and level in dB, in OBS's order.
  struct Input {
    std::string name;
    std::string kind = "ffmpeg_source";
    float db = 0.0f;
  };
  std::vector<Input> inputs;
  // An event (op 5) sent before every response.
  bool chatter = false;
};

class FakeObs {
 public:
  struct Seen {
    std::string type;
    nlohmann::json data;
    std::chrono::steady_clock::time_point at;
  };

  explicit FakeObs(FakeObsOptions options);

  std::uint16_t port() const { return server_.port(); }
  // The next request of this type meets the fault (once).
  void fault_next(std::string request_type, FakeObsFault fault);
  float volume(const std::string& input) const;
  std::vector<Seen> requests() const;
  // Requests of one type, in arrival order.
  std::vector<Seen> requests(const std::string& type) const;
  // The Identify messages received, as sent.
  std::vector<nlohmann::json> identifies() const;
  std::size_t connections() const { return server_.connections(); }

 private:
  void serve(WsPeer& peer);
  std::optional<nlohmann::json> answer(const nlohmann::json& d);

  mutable std::mutex mutex_;
  FakeObsOptions options_;
  std::map<std::string, FakeObsFault> faults_;
  std::vector<Seen> seen_;
  std::vector<nlohmann::json> identifies_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
