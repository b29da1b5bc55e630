#include "testing/whisper_model.hpp"

#include <bit>
#include <cstring>
#include <string_view>
#include <vector>

#include "testing/temp_dir.hpp"

namespace kestrelon::testing {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml"
constexpr std::int32_t kFtypeF16 = 1;         // big matrices in 16-bit floats
constexpr std::int32_t kTypeF32 = 0;
constexpr std::int32_t kTypeF16 = 1;
constexpr std::int32_t kFftBins = 201;    // 1 + the engine's 400-point FFT / 2
constexpr std::int32_t kSaysToken = 300;  // an ordinary text token
constexpr float kWeightScale = 0.1f;

// Everything in the file is little-endian, as on every machine we build for.
static_assert(std::endian::native == std::endian::little);

// A small, fast generator: the weights only need to be arbitrary and reproducible, and
// a debug build must still write 7.5 MB of them in a fraction of a second.
class Random {
 public:
  explicit Random(std::uint32_t seed) : state_(seed == 0 ? 0x9e3779b9u : seed) {}
  std::uint32_t next() {
    state_ ^= state_ << 13;
    state_ ^= state_ >> 17;
    state_ ^= state_ << 5;
    return state_;
  }
  // Uniform in [-scale, scale).
  float weight(float scale) {
    return (static_cast<float>(next() >> 8) * (2.0f / 16777216.0f) - 1.0f) * scale;
  }

 private:
  std::uint32_t state_;
};

class Out {
 public:
  explicit Out(std::string& bytes) : bytes_(bytes) {}
  void i32(std::int32_t v) { raw(&v, sizeof v); }
  void u32(std::uint32_t v) { raw(&v, sizeof v); }
  void f32(float v) { raw(&v, sizeof v); }
  void text(std::string_view s) { bytes_.append(s); }

 private:
  void raw(const void* p, std::size_t n) { bytes_.append(static_cast<const char*>(p), n); }
  std::string& bytes_;
};

// IEEE half precision of a value well inside its range; values too small for a
// normal half become zero, which is all random weights need.
std::uint16_t to_half(float f) {
  const auto bits = std::bit_cast<std::uint32_t>(f);
  const auto sign = static_cast<std::uint16_t>((bits >> 16) & 0x8000u);
  const int exponent = static_cast<int>((bits >> 23) & 0xffu) - 127 + 15;
  if (exponent <= 0) return sign;
  if (exponent >= 31) return static_cast<std::uint16_t>(sign | 0x7bffu);  // largest finite
  const auto mantissa = static_cast<std::uint16_t>((bits >> 13) & 0x3ffu);
  return static_cast<std::uint16_t>(sign | (exponent << 10) | mantissa);
}

struct Tensor {
  std::string name;
  std::vector<std::int32_t> ne;  // innermost dimension first, as the loader expects
  bool half = false;
};

void add_block(std::vector<Tensor>& out, const std::string& prefix, std::int32_t s, bool cross) {
  auto vec = [&](const std::string& n) { out.push_back({prefix + n, {s}, false}); };
  auto mat = [&](const std::string& n, std::int32_t a, std::int32_t b) {
    out.push_back({prefix + n, {a, b}, true});
  };
  vec("mlp_ln.weight");
  vec("mlp_ln.bias");
  mat("mlp.0.weight", s, 4 * s);
  out.push_back({prefix + "mlp.0.bias", {4 * s}, false});
  mat("mlp.2.weight", 4 * s, s);
  vec("mlp.2.bias");
  for (const std::string attn : {"attn", "cross_attn"}) {
    if (attn == "cross_attn" && !cross) break;
    vec(attn + "_ln.weight");
    vec(attn + "_ln.bias");
    mat(attn + ".query.weight", s, s);
    vec(attn + ".query.bias");
    mat(attn + ".key.weight", s, s);
    mat(attn + ".value.weight", s, s);
    vec(attn + ".value.bias");
    mat(attn + ".out.weight", s, s);
    vec(attn + ".out.bias");
  }
}

std::vector<Tensor> tensors_of(const WhisperModelShape& m) {
  const std::int32_t a = m.n_audio_state;
  const std::int32_t t = m.n_text_state;
  std::vector<Tensor> out = {
      {"encoder.positional_embedding", {a, m.n_audio_ctx}, false},
      {"encoder.conv1.weight", {3, m.n_mels, a}, true},
      {"encoder.conv1.bias", {1, a}, false},
      {"encoder.conv2.weight", {3, a, a}, true},
      {"encoder.conv2.bias", {1, a}, false},
      {"encoder.ln_post.weight", {a}, false},
      {"encoder.ln_post.bias", {a}, false},
  };
  for (std::int32_t i = 0; i < m.n_audio_layer; ++i) {
    add_block(out, "encoder.blocks." + std::to_string(i) + ".", a, false);
  }
  out.push_back({"decoder.positional_embedding", {t, m.n_text_ctx}, false});
  out.push_back({"decoder.token_embedding.weight", {t, m.n_vocab}, true});
  out.push_back({"decoder.ln.weight", {t}, false});
  out.push_back({"decoder.ln.bias", {t}, false});
  for (std::int32_t i = 0; i < m.n_text_layer; ++i) {
    add_block(out, "decoder.blocks." + std::to_string(i) + ".", t, true);
  }
  return out;
}

// Text token i: the 256 single bytes first (as in the real byte-level vocabulary, so
// that any prompt can be tokenised and random output can hold invalid UTF-8), then
// short lower-case words with a leading space.
std::string token_text(const WhisperModelShape& m, std::int32_t i) {
  if (!m.says.empty() && i == kSaysToken) return m.says;
  if (i < 256) return std::string(1, static_cast<char>(i));
  std::string word = " ";
  for (std::int32_t n = i - 256;; n = n / 26 - 1) {
    word.push_back(static_cast<char>('a' + n % 26));
    if (n < 26) break;
  }
  return word;
}

}  // namespace

WhisperModelShape whisper_base_shape() {
  WhisperModelShape m;
  m.n_audio_state = m.n_text_state = 512;
  m.n_audio_head = m.n_text_head = 8;
  m.n_audio_layer = m.n_text_layer = 6;
  return m;
}

std::string whisper_model_bytes(const WhisperModelShape& m) {
  Random rng(m.seed);
  std::string bytes;
  Out out(bytes);
  out.u32(kMagic);
  for (std::int32_t v :
       {m.n_vocab, m.n_audio_ctx, m.n_audio_state, m.n_audio_head, m.n_audio_layer, m.n_text_ctx,
        m.n_text_state, m.n_text_head, m.n_text_layer, m.n_mels, kFtypeF16}) {
    out.i32(v);
  }

  out.i32(m.n_mels);
  out.i32(kFftBins);
  for (std::int32_t i = 0; i < m.n_mels * kFftBins; ++i)
    out.f32(0.01f + rng.weight(0.01f));

  out.i32(m.n_text_tokens);
  for (std::int32_t i = 0; i < m.n_text_tokens; ++i) {
    const std::string word = token_text(m, i);
    out.u32(static_cast<std::uint32_t>(word.size()));
    out.text(word);
  }
  if (!m.with_tensors) return bytes;

  // To make the model say one token and stop whatever it hears: the final layer norm
  // gives the same vector v at every position (zero gain, bias v), and the output head,
  // which is the token embedding, scores v highest for the end-of-text token and next
  // for the chosen one. The engine never lets a reply start with end-of-text, so the
  // reply is the chosen token, then the end.
  const bool shaped = !m.says.empty();
  const std::int32_t t = m.n_text_state;
  const std::int32_t end_of_text = m.n_vocab >= 51865 ? 50257 : 50256;
  std::vector<float> v(static_cast<std::size_t>(t));
  for (float& x : v)
    x = (rng.next() & 1) ? 0.5f : -0.5f;

  for (const Tensor& tensor : tensors_of(m)) {
    out.i32(static_cast<std::int32_t>(tensor.ne.size()));
    out.i32(static_cast<std::int32_t>(tensor.name.size()));
    out.i32(tensor.half ? kTypeF16 : kTypeF32);
    std::size_t count = 1;
    for (std::int32_t n : tensor.ne) {
      out.i32(n);
      count *= static_cast<std::size_t>(n);
    }
    out.text(tensor.name);
    const std::size_t size = tensor.half ? 2 : 4;
    const std::size_t at = bytes.size();
    bytes.resize(at + count * size);
    auto* data = reinterpret_cast<unsigned char*>(bytes.data() + at);
    auto put = [&](std::size_t i, float x) {
      if (tensor.half) {
        const std::uint16_t h = to_half(x);
        data[2 * i] = static_cast<unsigned char>(h & 0xff);
        data[2 * i + 1] = static_cast<unsigned char>(h >> 8);
      } else {
        std::memcpy(data + 4 * i, &x, 4);
      }
    };
    // One plain loop per tensor, bits straight from the generator: a debug build runs
    // this for millions of values.
    std::uint32_t bits = rng.next();
    for (std::size_t i = 0; i < count; ++i) {
      bits ^= bits << 13;
      bits ^= bits >> 17;
      bits ^= bits << 5;
      if (tensor.half) {
        // Sign, exponent 2^-8 to 2^-5 and mantissa at random: magnitudes up to 0.0625.
        const auto h = static_cast<std::uint16_t>(
            (bits & 0x8000u) | ((7u + ((bits >> 10) & 3u)) << 10) | (bits & 0x3ffu));
        data[2 * i] = static_cast<unsigned char>(h & 0xff);
        data[2 * i + 1] = static_cast<unsigned char>(h >> 8);
      } else {
        const float x =
            (static_cast<float>(bits >> 8) * (2.0f / 16777216.0f) - 1.0f) * kWeightScale;
        std::memcpy(data + 4 * i, &x, 4);
      }
    }
    if (!shaped) continue;
    const auto width = static_cast<std::size_t>(t);
    if (tensor.name == "decoder.ln.weight") {
      for (std::size_t i = 0; i < width; ++i)
        put(i, 0.0f);
    } else if (tensor.name == "decoder.ln.bias") {
      for (std::size_t i = 0; i < width; ++i)
        put(i, v[i]);
    } else if (tensor.name == "decoder.token_embedding.weight") {
      for (std::size_t i = 0; i < width; ++i) {
        put(static_cast<std::size_t>(end_of_text) * width + i, 4.0f * v[i]);
        put(static_cast<std::size_t>(kSaysToken) * width + i, 3.0f * v[i]);
      }
    }
  }
  return bytes;
}

void write_whisper_model(const std::filesystem::path& path, const WhisperModelShape& shape) {
  write_file(path, whisper_model_bytes(shape));
}

}  // namespace kestrelon::testing
