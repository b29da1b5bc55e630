/*
 * Turns WAV and MP3 data, from a file or from memory, into an AudioClip of interleaved float
 * samples. The entry points wrap their input in a ByteSource and pass it to decode_audio, which
 * looks at the first bytes and hands the source to libmpg123 or libsndfile. Both libraries read
 * back through small C callbacks whose user pointer is that ByteSource, so it must outlive the
 * decoder handle. The read position is shared too: probing has to rewind before a decoder starts.
 */
#include "audio/decode.hpp"

#include <mpg123.h>
#include <sndfile.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "core/json.hpp"

namespace kestrelon {

namespace {

constexpr std::size_t kReadAhead = 64 * 1024;
constexpr std::size_t kBlockSamples = 16 * 1024;

// Takes ownership of an open FILE, which must not be null, and closes it on destruction.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(std::FILE* f) : file_(f), buffer_(std::make_unique<char[]>(kReadAhead)) {
    // setvbuf has to come before any other operation on the stream. The stream uses this buffer
    // until fclose, which the destructor body calls before the members are destroyed.
    std::setvbuf(file_, buffer_.get(), _IOFBF, kReadAhead);
  }
  ~FileSource() override { std::fclose(file_); }
  // Finds the size by seeking to the end and then returns to the old position, so that a decoder
  // can ask in the middle of reading. -1 when the position cannot be read or the end cannot be
  // reached.
  std::int64_t size() override {
    const long at = std::ftell(file_);
    if (at < 0 || std::fseek(file_, 0, SEEK_END) != 0) return -1;
    const long end = std::ftell(file_);
    std::fseek(file_, at, SEEK_SET);
    return end;
  }
  std::int64_t seek(std::int64_t offset, int whence) override {
    if (std::fseek(file_, static_cast<long>(offset), whence) != 0) return -1;
    return std::ftell(file_);
  }
  std::int64_t read(void* into, std::int64_t count) override {
    return count <= 0 ? 0
                      : static_cast<std::int64_t>(
                            std::fread(into, 1, static_cast<std::size_t>(count), file_));
  }
  std::int64_t tell() override { return std::ftell(file_); }

 private:
  std::FILE* file_;
  std::unique_ptr<char[]> buffer_;
};

// Owns its bytes and mimics a file's seek and read rules over them.
class MemorySource final : public ByteSource {
 public:
  explicit MemorySource(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  std::int64_t size() override { return static_cast<std::int64_t>(bytes_.size()); }
  std::int64_t seek(std::int64_t offset, int whence) override {
    std::int64_t base = whence == SEEK_CUR ? at_ : whence == SEEK_END ? size() : 0;
    const std::int64_t to = base + offset;
    // A target before the start is refused and leaves the position alone. One past the end is
    // accepted, as with a file, and reads there give 0.
    if (to < 0) return -1;
    at_ = to;
    return at_;
  }
  std::int64_t read(void* into, std::int64_t count) override {
    if (count <= 0 || at_ >= size()) return 0;
    // Cuts the request to what is left: with 100 bytes and the position at 90, a request for 64
    // gives 10.
    const std::int64_t n = std::min(count, size() - at_);
    std::memcpy(into, bytes_.data() + at_, static_cast<std::size_t>(n));
    at_ += n;
    return n;
  }
  std::int64_t tell() override { return at_; }

 private:
  std::vector<std::uint8_t> bytes_;
  std::int64_t at_ = 0;
};

// The user pointer was passed in as a ByteSource*, so casting it back to exactly that type is
// valid; the other callbacks rely on the same.
sf_count_t vio_size(void* user) {
  return static_cast<ByteSource*>(user)->size();
}
sf_count_t vio_seek(sf_count_t offset, int whence, void* user) {
  return static_cast<ByteSource*>(user)->seek(offset, whence);
}
sf_count_t vio_read(void* into, sf_count_t count, void* user) {
  return static_cast<ByteSource*>(user)->read(into, count);
}
// Fills the write slot of SF_VIRTUAL_IO; the file is opened for reading, so nothing is written.
sf_count_t vio_write(const void*, sf_count_t, void*) {
  return 0;
}
sf_count_t vio_tell(void* user) {
  return static_cast<ByteSource*>(user)->tell();
}

enum class Container : std::uint8_t { unknown, wav, mp3 };

// Only the two containers this program plays are handed to a decoder, so that other
// formats' readers never see outside bytes.
Container probe(ByteSource& source) {
  // Twelve bytes cover a RIFF header: the tag in bytes 0 to 3, a size that is not looked at, and
  // "WAVE" in bytes 8 to 11. Each test below first checks that enough bytes were read.
  unsigned char head[12] = {};
  const std::int64_t got = source.read(head, sizeof head);
  // Both decoders expect to begin at the first byte.
  source.seek(0, SEEK_SET);
  if (got >= 12 &&
      (std::memcmp(head, "RIFF", 4) == 0 || std::memcmp(head, "RIFX", 4) == 0 ||
       std::memcmp(head, "RF64", 4) == 0) &&
      std::memcmp(head + 8, "WAVE", 4) == 0)
    return Container::wav;
  if (got >= 3 && std::memcmp(head, "ID3", 3) == 0) return Container::mp3;
  // An MPEG frame starts with eleven set bits: 0xFF and the top three bits of the next byte. For
  // FF FB, 0xFB & 0xE0 is 0xE0, so it matches.
  if (got >= 2 && head[0] == 0xFF && (head[1] & 0xE0) == 0xE0) return Container::mp3;
  return Container::unknown;
}

ssize_t mpg_read(void* user, void* into, size_t count) {
  return static_cast<ssize_t>(
      static_cast<ByteSource*>(user)->read(into, static_cast<std::int64_t>(count)));
}
off_t mpg_seek(void* user, off_t offset, int whence) {
  return static_cast<off_t>(static_cast<ByteSource*>(user)->seek(offset, whence));
}

struct MpgCloser {
  void operator()(mpg123_handle* h) const {
    mpg123_close(h);
    mpg123_delete(h);
  }
};

// MPEG audio through libmpg123, which skips damaged frames and resynchronises on the
// next good one, so a damaged middle still leaves the rest of the audio.
AudioResult<AudioClip> decode_mp3(ByteSource& source) {
  // A static local is initialised once, even with several threads arriving together, and its
  // result is kept for later calls.
  static const int init = mpg123_init();
  if (init != MPG123_OK) return std::unexpected(AudioError::decode(mpg123_plain_strerror(init)));
  int err = MPG123_OK;
  std::unique_ptr<mpg123_handle, MpgCloser> h(mpg123_new(nullptr, &err));
  if (!h) return std::unexpected(AudioError::decode(mpg123_plain_strerror(err)));
  mpg123_param(h.get(), MPG123_ADD_FLAGS, MPG123_QUIET, 0.0);
  // Clears the accepted output formats, so that the loop below allows 32-bit float alone, in mono
  // or stereo at each supported rate. Reading the byte block as floats further down depends on
  // this.
  mpg123_format_none(h.get());
  const long* rates = nullptr;
  std::size_t count = 0;
  mpg123_rates(&rates, &count);
  for (std::size_t i = 0; i < count; ++i)
    mpg123_format(h.get(), rates[i], MPG123_MONO | MPG123_STEREO, MPG123_ENC_FLOAT_32);
  // The callbacks must be in place before the handle is opened, since opening passes `source` to
  // them as the user pointer.
  if (mpg123_replace_reader_handle(h.get(), mpg_read, mpg_seek, nullptr) != MPG123_OK ||
      mpg123_open_handle(h.get(), &source) != MPG123_OK)
    return std::unexpected(AudioError::decode(mpg123_strerror(h.get())));

  AudioClip clip;
  std::vector<unsigned char> block(kBlockSamples * sizeof(float));
  for (;;) {
    std::size_t done = 0;
    const int rc = mpg123_read(h.get(), block.data(), block.size(), &done);
    // libmpg123 announces the format with MPG123_NEW_FORMAT; the second condition asks for it as
    // well if samples come while the rate is still unknown.
    if (rc == MPG123_NEW_FORMAT || (rc == MPG123_OK && clip.sample_rate == 0)) {
      long rate = 0;
      int channels = 0, encoding = 0;
      if (mpg123_getformat(h.get(), &rate, &channels, &encoding) == MPG123_OK) {
        clip.sample_rate = static_cast<std::uint32_t>(rate);
        clip.channels = static_cast<std::uint16_t>(channels);
      }
    }
    const auto* f = reinterpret_cast<const float*>(block.data());
    // `done` counts bytes. The samples are added before `rc` is judged, because a call that ends
    // the stream or fails may still have delivered some.
    clip.samples.insert(clip.samples.end(), f, f + done / sizeof(float));
    if (rc == MPG123_DONE) break;
    if (rc == MPG123_OK || rc == MPG123_NEW_FORMAT) continue;
    // Reading stopped for another reason: what was decoded so far is the clip, unless
    // nothing could be decoded at all.
    if (clip.samples.empty() && clip.sample_rate == 0)
      return std::unexpected(AudioError::decode(mpg123_strerror(h.get())));
    break;
  }
  // Reached with no format when the stream ended before a single frame was recognised.
  if (clip.sample_rate == 0 || clip.channels == 0)
    return std::unexpected(AudioError::decode("could not determine sample rate/channels"));
  return clip;
}

struct SndfileCloser {
  void operator()(SNDFILE* f) const { sf_close(f); }
};

}  // namespace

// The part after the last dot, without the dot: "a.tar.gz" gives "gz". Empty for names without a
// dot, for names such as ".mp3" whose one dot comes first, for a trailing dot, and for an
// extension that is not valid UTF-8.
std::string file_extension(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return {};
  std::string ext = name.substr(dot + 1);
  if (!json::is_valid_utf8(ext)) return {};
  return ext;
}

AudioResult<AudioClip> decode_file(const std::filesystem::path& path) {
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) {
    // Saved at once, because building the message may change errno.
    const int err = errno;
    return std::unexpected(
        AudioError::decode(fmt::format("{}: {}", path.string(), std::strerror(err))));
  }
  FileSource source(f);
  return decode_audio(source, file_extension(path));
}

AudioResult<AudioClip> decode_bytes(std::span<const std::uint8_t> bytes, std::string_view hint) {
  // Works on a copy of the bytes, which lasts until decoding is done.
  MemorySource source(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  return decode_audio(source, hint);
}

AudioResult<AudioClip> decode_bytes(std::string_view bytes, std::string_view hint) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
  return decode_bytes(std::span<const std::uint8_t>(p, bytes.size()), hint);
}

// The hint is ignored: the content decides, so a WAV file named "x.mp3" is still read as WAV.
AudioResult<AudioClip> decode_audio(ByteSource& source, std::string_view /*hint*/) {
  switch (probe(source)) {
    case Container::unknown:
      return std::unexpected(AudioError::decode(sf_error_number(SF_ERR_UNRECOGNISED_FORMAT)));
    case Container::mp3:
      return decode_mp3(source);
    case Container::wav:
      break;
  }

  SF_VIRTUAL_IO io{vio_size, vio_seek, vio_read, vio_write, vio_tell};
  SF_INFO info{};
  std::unique_ptr<SNDFILE, SndfileCloser> file(sf_open_virtual(&io, SFM_READ, &info, &source));
  // With no handle to ask, sf_strerror(nullptr) gives the reason the last open failed.
  if (!file) return std::unexpected(AudioError::decode(sf_strerror(nullptr)));

  if (info.samplerate <= 0 || info.channels <= 0)
    return std::unexpected(AudioError::decode("could not determine sample rate/channels"));

  // Integers are scaled by their full range: libsndfile's normalised float reading gives
  // x / 2^(bits-1), unsigned 8-bit offset by 128 first.
  sf_command(file.get(), SFC_SET_NORM_FLOAT, nullptr, SF_TRUE);

  AudioClip clip;
  clip.sample_rate = static_cast<std::uint32_t>(info.samplerate);
  clip.channels = static_cast<std::uint16_t>(info.channels);
  // Whole frames that fit in 16384 samples: 8192 for stereo, 2730 for six channels. At least one,
  // so the reading loop can make progress.
  const sf_count_t block_frames =
      std::max<sf_count_t>(1, static_cast<sf_count_t>(kBlockSamples) / info.channels);
  std::vector<float> block(static_cast<std::size_t>(block_frames * info.channels));
  for (;;) {
    const sf_count_t got = sf_readf_float(file.get(), block.data(), block_frames);
    // Zero marks the end of the data or a read error; either way the samples read so far are the
    // clip, which may be empty.
    if (got <= 0) break;
    clip.samples.insert(clip.samples.end(), block.begin(),
                        block.begin() + static_cast<std::ptrdiff_t>(got * info.channels));
  }
  return clip;
}

}  // namespace kestrelon
