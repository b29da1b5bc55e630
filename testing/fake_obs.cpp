/*
 * Plays the server side of the obs-websocket exchange: hello, identify, then a loop that takes
 * requests one at a time. serve() records what it receives, applies a fault if one is armed for
 * that request type, and otherwise lets answer() read or change options_.inputs. mutex_ guards the
 * inputs, faults and records, so a test can arm faults and read results while a connection is
 * served.
 */
#include "testing/fake_obs.hpp"

#include "net/obs_messages.hpp"

namespace kestrelon::testing {

namespace {

// Echoes the request's type and id so that the client can match the reply. Failures carry code 600
// whatever the comment says, and null data leaves responseData out.
nlohmann::json response(const nlohmann::json& d, bool ok, nlohmann::json data,
                        std::string comment = {}) {
  nlohmann::json status = {{"result", ok}, {"code", ok ? 100 : 600}};
  if (!comment.empty()) status["comment"] = comment;
  nlohmann::json out = {{"op", 7},
                        {"d",
                         {{"requestType", d.value("requestType", "")},
                          {"requestId", d.value("requestId", "")},
                          {"requestStatus", status}}}};
  if (!data.is_null()) out["d"]["responseData"] = std::move(data);
  return out;
}

}  // namespace

FakeObs::FakeObs(FakeObsOptions options) : options_(std::move(options)) {
  server_.on_ws("/", [this](WsPeer& peer) { serve(peer); });
}

void FakeObs::fault_next(std::string request_type, FakeObsFault fault) {
  std::lock_guard lock(mutex_);
  // One fault is kept per type, so arming a type again before it is used replaces the earlier
  // fault.
  faults_[std::move(request_type)] = fault;
}

float FakeObs::volume(const std::string& input) const {
  std::lock_guard lock(mutex_);
  for (const auto& i : options_.inputs)
    if (i.name == input) return i.db;
  // An unknown input reads the same as one at 0 dB.
  return 0.0f;
}

std::vector<FakeObs::Seen> FakeObs::requests() const {
  std::lock_guard lock(mutex_);
  return seen_;
}

std::vector<FakeObs::Seen> FakeObs::requests(const std::string& type) const {
  std::vector<Seen> out;
  // requests() takes the lock itself and returns a copy, so locking here as well would deadlock,
  // and moving elements out leaves seen_ intact.
  for (Seen& s : requests())
    if (s.type == type) out.push_back(std::move(s));
  return out;
}

std::vector<nlohmann::json> FakeObs::identifies() const {
  std::lock_guard lock(mutex_);
  return identifies_;
}

void FakeObs::serve(WsPeer& peer) {
  const std::string salt = "c2FsdA==";
  const std::string challenge = "Y2hhbGxlbmdl";
  nlohmann::json hello = {{"op", 0},
                          {"d", {{"obsWebSocketVersion", options_.version}, {"rpcVersion", 1}}}};
  if (options_.password) hello["d"]["authentication"] = {{"salt", salt}, {"challenge", challenge}};
  peer.send_text(hello.dump());

  std::optional<WsFrame> identify = peer.receive();
  if (!identify) return;
  // With exceptions off, bad JSON yields a discarded value, which the is_object() test below
  // rejects.
  nlohmann::json id = nlohmann::json::parse(identify->data, nullptr, false);
  {
    std::lock_guard lock(mutex_);
    // Recorded before the password check, so refused attempts show up too.
    identifies_.push_back(id);
  }
  if (options_.password) {
    const std::string expected = net::obs_auth_string(*options_.password, salt, challenge);
    if (!id.is_object() || !id.contains("d") || id["d"].value("authentication", "") != expected) {
      peer.close();
      return;
    }
  }
  peer.send_text(R"({"op":2,"d":{"negotiatedRpcVersion":1}})");

  for (;;) {
    std::optional<WsFrame> frame = peer.receive();
    if (!frame) return;
    nlohmann::json request = nlohmann::json::parse(frame->data, nullptr, false);
    if (!request.is_object() || request.value("op", -1) != 6) continue;
    const nlohmann::json& d = request["d"];
    const std::string type = d.value("requestType", "");
    std::optional<FakeObsFault> fault;
    {
      std::lock_guard lock(mutex_);
      seen_.push_back(Seen{type, d.value("requestData", nlohmann::json::object()),
                           std::chrono::steady_clock::now()});
      if (auto f = faults_.find(type); f != faults_.end()) {
        fault = f->second;
        // Erasing makes the fault strike once; other request types in between leave it armed.
        faults_.erase(f);
      }
    }
    // Sent before the reply, so a client has to skip events while it waits for its answer.
    if (options_.chatter) {
      peer.send_text(R"({"op":5,"d":{"eventType":"InputVolumeChanged","eventData":{}}})");
    }
    if (fault) {
      // `continue` in these cases goes to the outer loop, so answer() is skipped and a faulted
      // SetInputVolume changes nothing.
      switch (*fault) {
        case FakeObsFault::stall:
          continue;
        case FakeObsFault::garbage:
          peer.send_text("this is not json");
          continue;
        case FakeObsFault::oversized:
          // Leading spaces are valid JSON, so only the size, 2 MiB and two bytes, is out of the
          // ordinary.
          peer.send_text(std::string(2 * 1024 * 1024, ' ') + "{}");
          continue;
        case FakeObsFault::close:
          peer.drop();
          return;
        case FakeObsFault::refuse:
          peer.send_text(response(d, false, nullptr, "No source was found").dump());
          continue;
      }
    }
    // answer() locks mutex_ itself, so the lock above has to be released by now.
    if (std::optional<nlohmann::json> reply = answer(d)) peer.send_text(reply->dump());
  }
}

std::optional<nlohmann::json> FakeObs::answer(const nlohmann::json& d) {
  const std::string type = d.value("requestType", "");
  const nlohmann::json data = d.value("requestData", nlohmann::json::object());
  std::lock_guard lock(mutex_);
  // The pointer leads into options_.inputs and is used only while the lock is held.
  auto find = [&](const std::string& name) -> FakeObsOptions::Input* {
    for (auto& i : options_.inputs)
      if (i.name == name) return &i;
    return nullptr;
  };
  if (type == "GetInputList") {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& i : options_.inputs)
      list.push_back(
          {{"inputName", i.name}, {"inputKind", i.kind + "_v2"}, {"unversionedInputKind", i.kind}});
    return response(d, true, {{"inputs", list}});
  }
  if (type == "GetInputVolume" || type == "SetInputVolume") {
    FakeObsOptions::Input* input = find(data.value("inputName", ""));
    if (!input) return response(d, false, nullptr, "No source was found by the name");
    if (type == "SetInputVolume") {
      if (!data.contains("inputVolumeDb") || !data["inputVolumeDb"].is_number()) {
        return response(d, false, nullptr, "invalid volume");
      }
      // Stored in the shared inputs, so later GetInputVolume requests and volume() return it;
      // inputVolumeMul stays 1.0 regardless.
      input->db = data["inputVolumeDb"].get<float>();
      return response(d, true, nullptr);
    }
    return response(d, true, {{"inputVolumeDb", input->db}, {"inputVolumeMul", 1.0}});
  }
  return response(d, false, nullptr, "unknown request");
}

}  // namespace kestrelon::testing
