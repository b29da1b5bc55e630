// The cloud transcribers: one utterance of the microphone goes to a speech-to-text
// service as a 16-bit WAV file in a multipart form, and the reply's "text" comes back.
// The three services differ only in endpoint, authentication and form fields.
//
// Each call makes its own HTTPS client, bounded by a whole-request limit (60 s unless
// the endpoint says otherwise) so that a service that never answers cannot hold the
// microphone's transcription task for ever.
//
// Thread safety: the transcribers are immutable and may serve several calls at once.
#pragma once

#include <chrono>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.hpp"
#include "providers/cloud_transcribers_reply.hpp"
#include "providers/provider.hpp"

namespace kestrelon {

using namespace std::chrono_literals;

inline constexpr std::string_view kCartesiaSttBase = "https://api.cartesia.ai";
inline constexpr std::string_view kOpenAiSttBase = "https://api.openai.com";
inline constexpr std::string_view kElevenLabsSttBase = "https://api.elevenlabs.io";
inline constexpr std::string_view kCartesiaSttVersion = "2026-08-14";
inline constexpr std::string_view kOpenAiSttModel = "gpt-4o-mini-transcribe";
inline constexpr std::string_view kElevenLabsSttModel = "scribe_v2";
inline constexpr std::string_view kOpenAiSttPrompt =
    "Short excited gamer callouts, e.g. got him, oh nice, he's low, let's go.";

// Where a transcriber sends its requests and the options of the client it makes per call.
struct SttEndpoint {
  std::string base_url;  // without a trailing "/"
  net::ClientOptions client = {.timeout = 60s, .idle = 20s, .extra_ca_pem = {}};
};

struct FilePart {
  std::string filename;
  std::string content_type;
  std::vector<std::uint8_t> bytes;
};

// The utterance as a 16000 Hz mono WAV file part, "utterance.wav" of type "audio/wav".
FilePart utterance_part(std::span<const float> samples);

// A text field of the form, in the order sent after "file".
struct FormField {
  std::string name;
  std::string value;
};

// The shared sending step (lazy like every provider call; the endpoint and the samples
// are borrowed until it completes): the form ("file" first, then the fields) POSTed to the URL.
Task<ProviderResult<std::string>> post_utterance(const SttEndpoint& endpoint, std::string path,
                                                 std::vector<net::Header> headers,
                                                 std::vector<FormField> fields,
                                                 std::span<const float> samples);

class CartesiaTranscriber final : public Transcriber {
 public:
  CartesiaTranscriber(std::string key, std::string version, std::string language,
                      SttEndpoint endpoint = {std::string(kCartesiaSttBase)});
  std::string_view name() const override { return "cartesia"; }
  Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) override;

 private:
  std::string key_;
  std::string version_;
  std::string language_;
  SttEndpoint endpoint_;
};

class OpenAiTranscriber final : public Transcriber {
 public:
  OpenAiTranscriber(std::string key, std::string model,
                    SttEndpoint endpoint = {std::string(kOpenAiSttBase)});
  std::string_view name() const override { return "openai"; }
  Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) override;

 private:
  std::string key_;
  std::string model_;
  SttEndpoint endpoint_;
};

class ElevenLabsTranscriber final : public Transcriber {
 public:
  ElevenLabsTranscriber(std::string key, std::string model,
                        SttEndpoint endpoint = {std::string(kElevenLabsSttBase)});
  std::string_view name() const override { return "elevenlabs"; }
  Task<ProviderResult<std::string>> transcribe(std::span<const float> samples) override;

 private:
  std::string key_;
  std::string model_;
  SttEndpoint endpoint_;
};

}  // namespace kestrelon
