/*
 * Sends an utterance to one of three speech-to-text services and returns the transcript. Each
 * transcribe only gathers its service's path, headers and form fields; post_utterance does the
 * rest, from building the WAV form to sending it and handing the reply body to
 * transcript_from_body. Errors travel back as values in the ProviderResult, and the first failing
 * step ends the call.
 */
#include "providers/cloud_transcribers.hpp"

#include "core/wav.hpp"
#include "providers/http_send.hpp"

namespace kestrelon {

FilePart utterance_part(std::span<const float> samples) {
  return FilePart{"utterance.wav", "audio/wav", write_wav(samples, 16000, 1)};
}

// Path, headers and fields are taken by value because the task is lazy: the callers build them as
// temporaries, which are gone before the body runs. By value they live in the coroutine's own
// frame.
Task<ProviderResult<std::string>> post_utterance(const SttEndpoint& endpoint, std::string path,
                                                 std::vector<net::Header> headers,
                                                 std::vector<FormField> fields,
                                                 std::span<const float> samples) {
  net::Multipart form;
  // Named, so that the WAV bytes outlive the view of them given to the form.
  const FilePart file = utterance_part(samples);
  form.add_file(
      "file", file.filename, file.content_type,
      std::string_view(reinterpret_cast<const char*>(file.bytes.data()), file.bytes.size()));
  for (const auto& f : fields)
    form.add_field(f.name, f.value);
  // The type comes from the form itself because it names the boundary that separates the parts in
  // the body; a fixed string would not match it.
  headers.push_back(net::Header{"content-type", form.content_type()});
  net::Request request{.method = "POST",
                       .url = endpoint.base_url + path,
                       .headers = std::move(headers),
                       .body = form.body()};
  // Declared before the reply and so destroyed after it; the client is still there while the body
  // is read.
  const net::HttpClient client(endpoint.client);
  // A refusal is Status with its body; a 2xx body that cannot be read or is not JSON is
  // Http, and JSON without a string "text" is the empty text.
  auto reply = co_await send_checked(client, std::move(request), &ProviderError::status_error);
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  auto body = co_await (*reply)->read_all();
  if (!body) co_return std::unexpected(ProviderError::http(body.error()));
  co_return transcript_from_body(*body);
}

CartesiaTranscriber::CartesiaTranscriber(std::string key, std::string version, std::string language,
                                         SttEndpoint endpoint)
    : key_(std::move(key)),
      version_(std::move(version)),
      language_(std::move(language)),
      endpoint_(std::move(endpoint)) {}

// Not a coroutine itself: it returns the task of post_utterance, which refers to endpoint_. The
// transcriber must therefore outlive the task, as must the samples.
Task<ProviderResult<std::string>> CartesiaTranscriber::transcribe(std::span<const float> samples) {
  return post_utterance(
      endpoint_, "/stt",
      {net::Header{"Cartesia-Version", version_}, net::Header{"authorization", "Bearer " + key_}},
      {FormField{"model", "ink-whisper"}, FormField{"language", language_}}, samples);
}

OpenAiTranscriber::OpenAiTranscriber(std::string key, std::string model, SttEndpoint endpoint)
    : key_(std::move(key)), model_(std::move(model)), endpoint_(std::move(endpoint)) {}

// The language is fixed to English here, while the Cartesia transcriber takes it from its
// constructor. The "json" format is needed because transcript_from_body parses JSON and looks for
// "text".
Task<ProviderResult<std::string>> OpenAiTranscriber::transcribe(std::span<const float> samples) {
  return post_utterance(
      endpoint_, "/v1/audio/transcriptions", {net::Header{"authorization", "Bearer " + key_}},
      {FormField{"model", model_}, FormField{"language", "en"},
       FormField{"response_format", "json"}, FormField{"prompt", std::string(kOpenAiSttPrompt)}},
      samples);
}

ElevenLabsTranscriber::ElevenLabsTranscriber(std::string key, std::string model,
                                             SttEndpoint endpoint)
    : key_(std::move(key)), model_(std::move(model)), endpoint_(std::move(endpoint)) {}

// The key goes bare into its own header, without "Bearer", and the model and language fields have
// other names than at the other two services.
Task<ProviderResult<std::string>> ElevenLabsTranscriber::transcribe(
    std::span<const float> samples) {
  return post_utterance(endpoint_, "/v1/speech-to-text", {net::Header{"xi-api-key", key_}},
                        {FormField{"model_id", model_}, FormField{"language_code", "en"},
                         FormField{"timestamps_granularity", "none"}},
                        samples);
}

}  // namespace kestrelon
