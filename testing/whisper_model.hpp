// Home-made whisper model files for tests and benchmarks.
//
// No real model can be downloaded where the tests run, but the engine's loader takes
// any honest file of its format: the magic, the hyper-parameters, the mel filters,
// the vocabulary and one record per weight tensor. The generator writes such a file
// with random weights, so that the real load and recognition path runs on it; what it
// recognises is meaningless. The default shape is tiny (64-wide, one layer, two heads,
// the English vocabulary of 51864 tokens, 80 mel bands, 16-bit weights): about 7.5 MB,
// written in a fraction of a second. whisper_base_shape() gives the size of the real
// base model for timing.
//
// Thread safety: plain functions without shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace kestrelon::testing {

struct WhisperModelShape {
  std::int32_t n_vocab = 51864;  // the English-only vocabulary
  std::int32_t n_audio_ctx = 1500;
  std::int32_t n_audio_state = 64;
  std::int32_t n_audio_head = 2;
  std::int32_t n_audio_layer = 1;
  std::int32_t n_text_ctx = 448;
  std::int32_t n_text_state = 64;
  std::int32_t n_text_head = 2;
  std::int32_t n_text_layer = 1;
  std::int32_t n_mels = 80;
  // Ordinary text tokens written into the vocabulary; the loader names the special
  // tokens above them itself, as it does for the real English models.
  std::int32_t n_text_tokens = 50256;
  // Without tensors the loader accepts the file as an empty model for testing and
  // allocates the weights of the full size, which is enough for timing.
  bool with_tensors = true;
  // The one token the model says, written into the vocabulary as it stands (whisper's
  // tokens carry their leading space). Empty: a wholly random head.
  std::string says = " hello";
  std::uint32_t seed = 1;
};

// The shape of the base English model (512 wide, 8 heads, 6 layers).
WhisperModelShape whisper_base_shape();

// The bytes of a model file of the given shape (16-bit weights, 32-bit biases).
std::string whisper_model_bytes(const WhisperModelShape& shape = {});

// Writes whisper_model_bytes(shape) to path, creating its parent folders.
void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape = {});

}  // namespace kestrelon::testing
