/*
 * Lists the sound server's endpoints and opens playback and capture streams on them, turning
 * libpulse's asynchronous calls into blocking ones. A request takes the connection's lock, starts
 * an operation and sleeps until a callback on the loop's thread signals; the sleep releases the
 * lock, which is what lets the callback run. Streams connect paused and are released by start().
 * Until start() has succeeded, failures come back as return values; after that they go to the
 * stream's error callback. Requests must come from a thread other than the loop's own, since that
 * thread would otherwise wait for itself.
 */
#include "audio/pulse/pulse_backend.hpp"

#include <pulse/pulseaudio.h>

#include <algorithm>

#include <fmt/format.h>

#include "core/product.hpp"

namespace kestrelon {

namespace pulse {

namespace {

// Buffered in the server (µs): enough to ride out a busy machine, short enough that a
// stop is heard at once.
constexpr pa_usec_t kRenderTarget = 80'000;
constexpr pa_usec_t kRenderRequest = 10'000;  // smallest refill the server asks for
constexpr pa_usec_t kCaptureFragment = 10'000;

// Describes an endpoint's native format by the nearest type, ignoring byte order: A-law and µ-law
// count as i16, and 24 bits in a 32-bit word as i32. This is for listings; the format a stream is
// opened with is chosen separately.
std::optional<SampleFormat> from_pa(pa_sample_format_t f) {
  switch (f) {
    case PA_SAMPLE_U8:
      return SampleFormat::u8;
    case PA_SAMPLE_ALAW:
    case PA_SAMPLE_ULAW:
    case PA_SAMPLE_S16LE:
    case PA_SAMPLE_S16BE:
      return SampleFormat::i16;
    case PA_SAMPLE_FLOAT32LE:
    case PA_SAMPLE_FLOAT32BE:
      return SampleFormat::f32;
    case PA_SAMPLE_S32LE:
    case PA_SAMPLE_S32BE:
    case PA_SAMPLE_S24_32LE:
    case PA_SAMPLE_S24_32BE:
      return SampleFormat::i32;
    case PA_SAMPLE_S24LE:
    case PA_SAMPLE_S24BE:
      return SampleFormat::i24;
    default:
      return std::nullopt;
  }
}

// Capture is offered in these two formats, in native byte order. on_read relies on this when it
// takes whatever is not f32 to be two bytes wide.
std::optional<pa_sample_format_t> to_pa(SampleFormat f) {
  switch (f) {
    case SampleFormat::f32:
      return PA_SAMPLE_FLOAT32NE;
    case SampleFormat::i16:
      return PA_SAMPLE_S16NE;
    default:
      return std::nullopt;
  }
}

// libpulse records stream errors on the context too, so this also serves failed stream calls. Once
// the loop runs, call it with the lock held, before another call can replace the error.
std::string context_error(pa_context* c) {
  return pa_strerror(pa_context_errno(c));
}

// One connection to the server with its own threaded main loop. Callbacks of everything
// made on it run on the loop's thread with the loop's lock held.
class Connection {
 public:
  // Blocks until the server accepts the connection or refuses it. An early return leaves a
  // half-built object, which the destructor can take apart because it checks each part.
  static std::expected<std::unique_ptr<Connection>, std::string> open(const char* thread_name) {
    std::unique_ptr<Connection> c(new Connection());
    c->loop_ = pa_threaded_mainloop_new();
    if (!c->loop_) return std::unexpected(std::string("cannot create the sound server loop"));
    pa_threaded_mainloop_set_name(c->loop_, thread_name);
    c->context_ = pa_context_new(pa_threaded_mainloop_get_api(c->loop_), kProductName.data());
    if (!c->context_) return std::unexpected(std::string("cannot create a sound server context"));
    // Registered before the loop starts, so no state change can pass without the signal that the
    // loop below sleeps on.
    pa_context_set_state_callback(c->context_, &Connection::on_state, c.get());
    if (pa_context_connect(c->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return std::unexpected(context_error(c->context_));
    if (pa_threaded_mainloop_start(c->loop_) < 0)
      return std::unexpected(std::string("cannot start the sound server loop"));
    c->started_ = true;
    // Declared after c and so destroyed first: on an error return the lock is released before
    // ~Connection stops the loop, which must not be done with the lock held.
    Lock lock(*c);
    for (;;) {
      const pa_context_state_t st = pa_context_get_state(c->context_);
      if (st == PA_CONTEXT_READY) break;
      if (!PA_CONTEXT_IS_GOOD(st)) return std::unexpected(context_error(c->context_));
      c->wait();
    }
    return c;
  }

  // Stopping the loop joins its thread, so the rest needs no lock. The callback is cleared before
  // the disconnect, which is itself a state change and would otherwise reach on_state. The context
  // uses the loop's API and therefore goes before the loop.
  ~Connection() {
    if (started_) pa_threaded_mainloop_stop(loop_);
    if (context_) {
      pa_context_set_state_callback(context_, nullptr, nullptr);
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_) pa_threaded_mainloop_free(loop_);
  }

  // Must not be taken on the loop's thread. It keeps the loop pointer rather than the Connection's
  // owner, so moving the unique_ptr while the lock is held does no harm.
  class Lock {
   public:
    explicit Lock(Connection& c) : loop_(c.loop_) { pa_threaded_mainloop_lock(loop_); }
    ~Lock() { pa_threaded_mainloop_unlock(loop_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* loop_;
  };

  pa_context* context() const { return context_; }
  // With the lock held: sleeps until some callback signals.
  void wait() { pa_threaded_mainloop_wait(loop_); }
  void signal() { pa_threaded_mainloop_signal(loop_, 0); }
  // With the lock held: waits for the operation to end. False when it did not complete.
  bool finish(pa_operation* op) {
    // libpulse returns a null operation when the request could not even be issued; the reason is
    // then in the context's error.
    if (!op) return false;
    // A wake-up may come from any callback on this connection, so the state is checked again each
    // time. A lost connection cancels the operation, which ends the loop with a result other than
    // DONE.
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      wait();
    const bool done = pa_operation_get_state(op) == PA_OPERATION_DONE;
    pa_operation_unref(op);
    return done;
  }
  // Error callback of a running stream on this connection; called once at most.
  std::function<void(const std::string&)> on_failure;

 private:
  Connection() = default;
  static void on_state(pa_context* c, void* user) {
    auto* self = static_cast<Connection*>(user);
    // Runs for a lost server connection, whatever the stream's own state. The signal follows in
    // either case, so a thread asleep in wait() sees the change.
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(c)) && self->on_failure)
      self->on_failure(context_error(c));
    self->signal();
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  bool started_ = false;
};

struct Listing {
  Connection* connection = nullptr;
  std::vector<AudioDevice> devices;
  std::string error;
  bool done = false;
};

// Copies what it needs, because info is valid only during the callback. The id is the server's
// endpoint name, which connect() later passes back to select the device. An endpoint with an
// unusable format is still listed, with the error in its config.
template <class Info>
void add_device(const Info* info, Direction dir, Listing& l) {
  AudioDevice d;
  d.id = info->name ? info->name : "";
  d.direction = dir;
  if (info->description && *info->description)
    d.name = info->description;
  else if (info->name)
    d.name = info->name;
  const std::optional<SampleFormat> format = from_pa(info->sample_spec.format);
  if (pa_sample_spec_valid(&info->sample_spec) && format)
    d.config = StreamConfig{info->sample_spec.rate, info->sample_spec.channels, *format};
  else
    d.config = std::unexpected(std::string("unsupported device format"));
  l.devices.push_back(std::move(d));
}

// Called once per endpoint with eol 0, then a last time with eol positive at the end of the list
// or negative on failure. Two sinks thus give three calls, and the last one signals.
template <class Info>
void on_info(pa_context* c, const Info* info, int eol, void* user, Direction dir) {
  auto* l = static_cast<Listing*>(user);
  if (eol < 0) {
    l->error = context_error(c);
  } else if (eol == 0 && info) {
    add_device(info, dir, *l);
    return;
  }
  l->done = true;
  l->connection->signal();
}

void on_sink(pa_context* c, const pa_sink_info* i, int eol, void* user) {
  on_info(c, i, eol, user, Direction::render);
}
void on_source(pa_context* c, const pa_source_info* i, int eol, void* user) {
  on_info(c, i, eol, user, Direction::capture);
}

struct ServerNames {
  Connection* connection = nullptr;
  std::string sink;
  std::string source;
  bool done = false;
};

// A name the server does not give stays empty, which default_device reports as having no default.
void on_server(pa_context*, const pa_server_info* info, void* user) {
  auto* s = static_cast<ServerNames*>(user);
  if (info && info->default_sink_name) s->sink = info->default_sink_name;
  if (info && info->default_source_name) s->source = info->default_source_name;
  s->done = true;
  s->connection->signal();
}

// l lives on this stack while the callbacks write to it, which holds because finish() does not
// return while the operation is running. An error noted by the callback takes precedence over the
// context's current one.
std::expected<std::vector<AudioDevice>, std::string> list(Connection& c, Direction dir) {
  Listing l;
  l.connection = &c;
  Connection::Lock lock(c);
  pa_operation* op = dir == Direction::render
                         ? pa_context_get_sink_info_list(c.context(), on_sink, &l)
                         : pa_context_get_source_info_list(c.context(), on_source, &l);
  if (!c.finish(op) && l.error.empty()) l.error = context_error(c.context());
  if (!l.error.empty()) return std::unexpected(l.error);
  return std::move(l.devices);
}

// The per-stream state that the loop's callbacks see.
class PulseStream final : public DeviceStream {
 public:
  PulseStream(std::unique_ptr<Connection> c, Direction dir, SampleFormat format,
              std::size_t frame_bytes)
      : connection_(std::move(c)), direction_(dir), format_(format), frame_bytes_(frame_bytes) {}

  // Must not run inside one of the stream's own callbacks, as it takes the loop's lock and then
  // stops its thread. It also cleans up after a connect() that failed part way.
  ~PulseStream() override {
    if (stream_) {
      Connection::Lock lock(*connection_);
      // Holding the loop's lock means no callback runs now; cleared, none will run again.
      connection_->on_failure = nullptr;
      pa_stream_set_state_callback(stream_, nullptr, nullptr);
      pa_stream_set_write_callback(stream_, nullptr, nullptr);
      pa_stream_set_read_callback(stream_, nullptr, nullptr);
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
      stream_ = nullptr;
    }
    // Outside the block above, so the lock is already released: ~Connection joins the loop's
    // thread and frees the loop that the lock refers to.
    connection_.reset();
  }

  std::expected<void, std::string> connect(const AudioDevice& device, const StreamConfig& config,
                                           pa_sample_format_t format) {
    // The clamp keeps the narrowing to 8 bits from wrapping; the count itself is refused just
    // below. With a maximum of 32, 258 channels become 32 here instead of 2, and then fail because
    // 258 > 32.
    const pa_sample_spec spec{
        format, config.sample_rate,
        static_cast<std::uint8_t>(std::min<std::uint16_t>(config.channels, PA_CHANNELS_MAX))};
    if (!pa_sample_spec_valid(&spec) || config.channels > PA_CHANNELS_MAX)
      return std::unexpected(std::string(pa_strerror(PA_ERR_INVALID)));
    pa_channel_map map;
    // Channel counts without a standard layout get auxiliary positions for the rest, instead of no
    // map at all.
    pa_channel_map_init_extend(&map, spec.channels, PA_CHANNEL_MAP_DEFAULT);

    Connection::Lock lock(*connection_);
    const bool render = direction_ == Direction::render;
    stream_ = pa_stream_new(connection_->context(), render ? "Kestrelon output" : "Kestrelon input",
                            &spec, &map);
    if (!stream_) return std::unexpected(context_error(connection_->context()));
    pa_stream_set_state_callback(stream_, &PulseStream::on_state, this);
    pa_buffer_attr attr;
    // The value -1 leaves a field to the server; the branches below set the ones that matter for
    // their direction.
    attr.maxlength = static_cast<std::uint32_t>(-1);
    attr.prebuf = static_cast<std::uint32_t>(-1);
    attr.tlength = static_cast<std::uint32_t>(-1);
    attr.minreq = static_cast<std::uint32_t>(-1);
    attr.fragsize = static_cast<std::uint32_t>(-1);
    // A stream stays on the device it was opened on: when that device goes away the
    // stream fails (and its owner hears of it) instead of moving to another device.
    const auto flags = static_cast<pa_stream_flags_t>(
        PA_STREAM_START_CORKED | PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE);
    int rc = 0;
    if (render) {
      // At 48000 Hz with two float channels a frame is 8 bytes, so 80 ms is 3840 frames or 30720
      // bytes, and the smallest refill is 480 frames or 3840 bytes.
      attr.tlength = static_cast<std::uint32_t>(pa_usec_to_bytes(kRenderTarget, &spec));
      attr.minreq = static_cast<std::uint32_t>(pa_usec_to_bytes(kRenderRequest, &spec));
      pa_stream_set_write_callback(stream_, &PulseStream::on_write, this);
      rc = pa_stream_connect_playback(stream_, device.id.c_str(), &attr, flags, nullptr, nullptr);
    } else {
      attr.fragsize = static_cast<std::uint32_t>(pa_usec_to_bytes(kCaptureFragment, &spec));
      pa_stream_set_read_callback(stream_, &PulseStream::on_read, this);
      rc = pa_stream_connect_record(stream_, device.id.c_str(), &attr, flags);
    }
    if (rc < 0) return std::unexpected(context_error(connection_->context()));
    // on_state signals each change. A failure here is returned to the caller and not reported
    // through error, because running_ is still false.
    for (;;) {
      const pa_stream_state_t st = pa_stream_get_state(stream_);
      if (st == PA_STREAM_READY) break;
      if (!PA_STREAM_IS_GOOD(st)) return std::unexpected(context_error(connection_->context()));
      connection_->wait();
    }
    return {};
  }

  std::expected<void, std::string> start() override {
    Connection::Lock lock(*connection_);
    // Loss of the connection and failure of the stream both end in fail(), which lets one report
    // through.
    connection_->on_failure = [this](const std::string& text) { fail(text); };
    if (!connection_->finish(pa_stream_cork(stream_, 0, &PulseStream::on_success, this)))
      return std::unexpected(context_error(connection_->context()));
    // A completed operation may still have been refused by the server, so the callback's own
    // result is checked as well.
    if (!corked_ok_) return std::unexpected(context_error(connection_->context()));
    // Set under the lock, so no failure can fall between the successful start and the moment
    // fail() begins to report.
    running_ = true;
    return {};
  }

  RenderCallback render;
  CaptureCallback capture;
  StreamErrorCallback error;

 private:
  // Runs on the loop's thread with its lock held, and so does the error callback it calls.
  void fail(const std::string& text) {
    if (failed_ || !running_) return;
    failed_ = true;
    if (error) error(text);
  }

  static void on_state(pa_stream* s, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    if (!PA_STREAM_IS_GOOD(pa_stream_get_state(s)))
      self->fail(context_error(pa_stream_get_context(s)));
    self->connection_->signal();
  }

  static void on_success(pa_stream*, int ok, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    self->corked_ok_ = ok != 0;
    self->connection_->signal();
  }

  // Fills the server's request in place, possibly in several pieces, as begin_write may offer less
  // than asked. With 8-byte frames, a request of 3840 and an offer of 3004, n is cut to 3000: 750
  // floats, or 375 frames, and 840 bytes remain for the next round.
  static void on_write(pa_stream* s, std::size_t nbytes, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    while (nbytes >= self->frame_bytes_) {
      void* data = nullptr;
      std::size_t n = nbytes;
      if (pa_stream_begin_write(s, &data, &n) < 0 || !data) return;
      n = std::min(n, nbytes);
      n -= n % self->frame_bytes_;
      if (n == 0) {
        // Memory obtained from begin_write must be either written or cancelled.
        pa_stream_cancel_write(s);
        return;
      }
      self->render(std::span<float>(static_cast<float*>(data), n / sizeof(float)));
      if (pa_stream_write(s, data, n, nullptr, 0, PA_SEEK_RELATIVE) < 0) return;
      nbytes -= n;
    }
  }

  // Takes every waiting fragment, whatever size was announced. The block points into libpulse's
  // memory and is valid until the drop, so the callback must copy what it keeps. Its count covers
  // all channels: 960 bytes of stereo i16 are 480 samples.
  static void on_read(pa_stream* s, std::size_t, void* user) {
    auto* self = static_cast<PulseStream*>(user);
    const std::size_t sample_bytes = self->format_ == SampleFormat::f32 ? 4 : 2;
    for (;;) {
      const void* data = nullptr;
      std::size_t n = 0;
      if (pa_stream_peek(s, &data, &n) < 0 || n == 0) return;
      // A hole (data missing in the server's buffer) carries no samples.
      if (data) self->capture(CaptureBlock{self->format_, data, n / sample_bytes});
      // A hole has to be dropped as well, or the next peek would return it again. An empty buffer
      // (n of 0) must not be dropped, hence the return above.
      pa_stream_drop(s);
    }
  }

  std::unique_ptr<Connection> connection_;
  Direction direction_;
  SampleFormat format_;
  std::size_t frame_bytes_;
  pa_stream* stream_ = nullptr;
  bool corked_ok_ = false;
  bool running_ = false;
  bool failed_ = false;
};

}  // namespace

std::expected<std::vector<AudioDevice>, std::string> PulseBackend::devices(Direction d) {
  auto c = Connection::open("kestrelon-pa");
  if (!c) return std::unexpected(std::move(c.error()));
  return list(**c, d);
}

std::expected<std::optional<AudioDevice>, std::string> PulseBackend::default_device(Direction d) {
  auto c = Connection::open("kestrelon-pa");
  if (!c) return std::unexpected(std::move(c.error()));
  ServerNames names;
  names.connection = c->get();
  {
    // The block ends the lock before list() takes it for its own request.
    Connection::Lock lock(**c);
    if (!(*c)->finish(pa_context_get_server_info((*c)->context(), on_server, &names)))
      return std::unexpected(context_error((*c)->context()));
  }
  const std::string& wanted = d == Direction::render ? names.sink : names.source;
  if (wanted.empty()) return std::optional<AudioDevice>();
  auto all = list(**c, d);
  if (!all) return std::unexpected(std::move(all.error()));
  // A default that is no longer in the list, such as one removed between the two requests, gives
  // an empty result and not an error.
  for (AudioDevice& dev : *all)
    if (dev.id == wanted) return std::optional<AudioDevice>(std::move(dev));
  return std::optional<AudioDevice>();
}

std::expected<std::unique_ptr<DeviceStream>, std::string> PulseBackend::build_render(
    const AudioDevice& device, const StreamConfig& config, RenderCallback data,
    StreamErrorCallback error) {
  auto c = Connection::open("kestrelon-out");
  if (!c) return std::unexpected(std::move(c.error()));
  // At least one channel is assumed so that the frame size, a divisor in on_write, is never 0;
  // connect() then refuses a config with no channels.
  auto stream =
      std::make_unique<PulseStream>(std::move(*c), Direction::render, SampleFormat::f32,
                                    sizeof(float) * std::max<std::uint16_t>(config.channels, 1));
  // Set before connect(), since the server may ask for data as soon as the stream is ready, even
  // while it is paused.
  stream->render = std::move(data);
  stream->error = std::move(error);
  if (auto ok = stream->connect(device, config, PA_SAMPLE_FLOAT32NE); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<DeviceStream>(std::move(stream));
}

std::expected<std::unique_ptr<DeviceStream>, std::string> PulseBackend::build_capture(
    const AudioDevice& device, const StreamConfig& config, CaptureCallback data,
    StreamErrorCallback error) {
  // Checked first, so an unsupported format fails without contacting the server.
  const std::optional<pa_sample_format_t> format = to_pa(config.format);
  if (!format)
    return std::unexpected(
        fmt::format("unsupported capture sample format {}", sample_format_name(config.format)));
  auto c = Connection::open("kestrelon-in");
  if (!c) return std::unexpected(std::move(c.error()));
  const std::size_t sample_bytes = config.format == SampleFormat::f32 ? 4 : 2;
  auto stream =
      std::make_unique<PulseStream>(std::move(*c), Direction::capture, config.format,
                                    sample_bytes * std::max<std::uint16_t>(config.channels, 1));
  stream->capture = std::move(data);
  stream->error = std::move(error);
  if (auto ok = stream->connect(device, config, *format); !ok)
    return std::unexpected(std::move(ok.error()));
  return std::unique_ptr<DeviceStream>(std::move(stream));
}

}  // namespace pulse

// Built on the first call and shared from then on; the language makes that first construction
// thread-safe.
DeviceBackend& system_audio_backend() {
  static pulse::PulseBackend backend;
  return backend;
}

}  // namespace kestrelon
