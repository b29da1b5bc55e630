// A loopback speech-to-text service for the cloud transcribers: answers the Cartesia,
// OpenAI and ElevenLabs transcription paths with a reply scripted per test and records
// each request with its multipart form taken apart.
//
// Thread safety: set the reply before the client starts; the records may be read from
// any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "testing/fake_server.hpp"

namespace kestrelon::testing {

struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body by the boundary named in its Content-Type header;
// nothing when the header names no boundary or the body does not follow the format.
std::optional<std::vector<FormPart>> parse_multipart(std::string_view content_type,
                                                     std::string_view body);

struct SttRequest {
  RecordedRequest request;
  std::optional<std::vector<FormPart>> form;
  // The part of that name, or nullptr.
  const FormPart* part(std::string_view name) const;
};

class FakeStt {
 public:
  static constexpr std::string_view kCartesiaPath = "/stt";
  static constexpr std::string_view kOpenAiPath = "/v1/audio/transcriptions";
  static constexpr std::string_view kElevenLabsPath = "/v1/speech-to-text";

  explicit FakeStt(FakeServerOptions options = {});

  // The reply of every transcription path; «{"text":"hello"}» until set.
  void reply_with(FakeReply reply);
  std::string base_url() const { return server_.base_url(); }
  std::vector<SttRequest> requests() const;
  FakeServer& server() { return server_; }

 private:
  FakeReply handle(const RecordedRequest& request);

  mutable std::mutex mutex_;
  FakeReply reply_ = FakeReply::text(200, R"({"text":"hello"})");
  std::vector<SttRequest> requests_;
  FakeServer server_;
};

}  // namespace kestrelon::testing
