#include "providers/whisper_model_file.hpp"

#include <array>
#include <cstdint>
#include <fstream>
#include <limits>
#include <optional>

namespace kestrelon {
namespace {

constexpr std::uint32_t kMagic = 0x67676d6c;  // "ggml", little-endian
constexpr std::int32_t kFftBins = 201;        // 1 + the engine's 400-point FFT / 2
// Far above any published model, far below sizes whose products could overflow.
constexpr std::int32_t kMaxDimension = 1 << 20;
constexpr std::int32_t kMaxLayers = 1024;
constexpr std::int32_t kMaxNameLength = 1024;
constexpr int kMaxDims = 4;  // the engine reads the shape into four slots

constexpr std::uint64_t kSeekAbove = 1 << 16;

constexpr std::string_view kTruncated = "model file is truncated";

// Bytes per block and values per block of the weight types whisper model files use.
struct TypeSize {
  std::uint64_t block_bytes;
  std::uint64_t block_values;
};

std::optional<TypeSize> type_size(std::int32_t type) {
  switch (type) {
    case 0:
      return TypeSize{4, 1};  // f32
    case 1:
      return TypeSize{2, 1};  // f16
    case 2:
      return TypeSize{18, 32};  // q4_0
    case 3:
      return TypeSize{20, 32};  // q4_1
    case 6:
      return TypeSize{22, 32};  // q5_0
    case 7:
      return TypeSize{24, 32};  // q5_1
    case 8:
      return TypeSize{34, 32};  // q8_0
    case 10:
      return TypeSize{84, 256};  // q2_k
    case 11:
      return TypeSize{110, 256};  // q3_k
    case 12:
      return TypeSize{144, 256};  // q4_k
    case 13:
      return TypeSize{176, 256};  // q5_k
    case 14:
      return TypeSize{210, 256};  // q6_k
    case 30:
      return TypeSize{2, 1};  // bf16
    default:
      return std::nullopt;
  }
}

class Reader {
 public:
  explicit Reader(std::istream& in) : in_(in) {
    in_.seekg(0, std::ios::end);
    const auto end = in_.tellg();
    in_.seekg(0, std::ios::beg);
    size_ = end < 0 ? 0 : static_cast<std::uint64_t>(end);
  }

  std::uint64_t remaining() const { return size_ - position_; }

  bool i32(std::int32_t& out) {
    std::array<char, 4> b{};
    if (remaining() < b.size() || !in_.read(b.data(), b.size())) return false;
    position_ += b.size();
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
      v = (v << 8) | static_cast<unsigned char>(b[i]);
    out = static_cast<std::int32_t>(v);
    return true;
  }

  bool skip(std::uint64_t n) {
    if (n > remaining()) return false;
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::streamoff>::max())) return false;
    // Small skips (vocabulary entries) go through the stream's buffer; a seek would
    // throw the buffer away and cost a read each time.
    if (n < kSeekAbove) {
      in_.ignore(static_cast<std::streamsize>(n));
    } else {
      in_.seekg(static_cast<std::streamoff>(n), std::ios::cur);
    }
    if (!in_) return false;
    position_ += n;
    return true;
  }

 private:
  std::istream& in_;
  std::uint64_t size_ = 0;
  std::uint64_t position_ = 0;
};

using Check = std::expected<void, std::string>;

Check fail(std::string_view why) {
  return std::unexpected(std::string(why));
}

bool in_range(std::int32_t v, std::int32_t low, std::int32_t high) {
  return v >= low && v <= high;
}

}  // namespace

Check check_whisper_model(std::istream& in) {
  Reader r(in);
  std::int32_t magic = 0;
  if (!r.i32(magic)) return fail(kTruncated);
  if (static_cast<std::uint32_t>(magic) != kMagic) return fail("not a whisper model file");

  // n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
  // n_text_state, n_text_head, n_text_layer, n_mels, ftype
  std::array<std::int32_t, 11> h{};
  for (std::int32_t& v : h) {
    if (!r.i32(v)) return fail(kTruncated);
  }
  const auto [n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
              n_text_state, n_text_head, n_text_layer, n_mels, ftype] = h;
  const bool sane =
      in_range(n_vocab, 1, kMaxDimension) && in_range(n_audio_ctx, 1, kMaxDimension) &&
      in_range(n_audio_state, 1, kMaxDimension) && in_range(n_audio_head, 1, n_audio_state) &&
      n_audio_state % n_audio_head == 0 && in_range(n_audio_layer, 1, kMaxLayers) &&
      in_range(n_text_ctx, 1, kMaxDimension) && n_text_state == n_audio_state &&
      in_range(n_text_head, 1, n_text_state) && n_text_state % n_text_head == 0 &&
      in_range(n_text_layer, 1, kMaxLayers) && in_range(n_mels, 1, kMaxDimension) && ftype >= 0;
  if (!sane) return fail("invalid model hyper-parameters");

  std::int32_t filter_mels = 0;
  std::int32_t filter_bins = 0;
  if (!r.i32(filter_mels) || !r.i32(filter_bins)) return fail(kTruncated);
  if (filter_mels != n_mels || filter_bins != kFftBins) return fail("invalid mel filters");
  if (!r.skip(std::uint64_t{4} * static_cast<std::uint64_t>(filter_mels) *
              static_cast<std::uint64_t>(filter_bins))) {
    return fail(kTruncated);
  }

  std::int32_t tokens = 0;
  if (!r.i32(tokens)) return fail(kTruncated);
  if (tokens < 0) return fail("invalid vocabulary");
  for (std::int32_t i = 0; i < tokens; ++i) {
    std::int32_t length = 0;
    if (!r.i32(length)) return fail(kTruncated);
    if (length < 0 || !r.skip(static_cast<std::uint64_t>(length))) return fail(kTruncated);
  }

  // The engine refuses unknown names, wrong shapes and missing tensors itself; what it
  // cannot survive is a record that ends early or has more than four dimensions.
  int records = 0;
  while (r.remaining() > 0) {
    std::int32_t n_dims = 0;
    std::int32_t name_length = 0;
    std::int32_t type = 0;
    if (!r.i32(n_dims) || !r.i32(name_length) || !r.i32(type)) return fail(kTruncated);
    if (!in_range(n_dims, 1, kMaxDims) || !in_range(name_length, 1, kMaxNameLength)) {
      return fail("invalid tensor record");
    }
    std::uint64_t values = 1;
    for (std::int32_t d = 0; d < n_dims; ++d) {
      std::int32_t n = 0;
      if (!r.i32(n)) return fail(kTruncated);
      if (!in_range(n, 1, kMaxDimension * 64)) return fail("invalid tensor record");
      // No weight type packs more than a few values into a byte.
      if (values > r.remaining() * 256 / static_cast<std::uint64_t>(n)) return fail(kTruncated);
      values *= static_cast<std::uint64_t>(n);
    }
    if (!r.skip(static_cast<std::uint64_t>(name_length))) return fail(kTruncated);
    ++records;
    const auto size = type_size(type);
    // A weight type this check does not know: the engine judges the rest.
    if (!size) break;
    if (values % size->block_values != 0) return fail("invalid tensor record");
    if (!r.skip(values / size->block_values * size->block_bytes)) return fail(kTruncated);
  }
  if (records == 0) return fail("model file holds no weights");
  return {};
}

Check check_whisper_model_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail("cannot open the model file");
  return check_whisper_model(in);
}

}  // namespace kestrelon
