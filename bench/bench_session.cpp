// From push_event, and from a POST /trigger sent to the local API on loopback, to the
// first sample of the line in the output ring, with the hosted writer and speaker against
// loopback fakes that answer at once (one 100 ms chunk of speech) and a fake output
// device. The first sample is timed where it is written into the ring, by the writing
// thread itself, so that no poller of ours adds to the figure. The figures are our own
// added time: the time spent inside the providers' calls is taken out. Each is measured
// with every thread at its ordinary priority, then again with every thread at real-time
// priority (SCHED_FIFO), when the system allows it.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "api/server.hpp"
#include "api/server_test_support.hpp"
#include "providers/hosted_speaker.hpp"
#include "providers/hosted_writer.hpp"
#include "session/session.hpp"
#include "shell/api_adapter.hpp"
#include "testing/fake_hosted.hpp"
#include "testing/session_fixture.hpp"

namespace kestrelon {
namespace {

using Clk = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Time spent waiting on the providers during one line.
struct ProviderTime {
  std::mutex mutex;
  Clk::duration spent{};
  std::optional<Clk::time_point> first_send;  // first push_text or finish
  bool audio_seen = false;
  // Writer and speaker are opened together: from the first call to the last answer.
  std::optional<Clk::time_point> open_start, open_end;
  void opening(Clk::time_point start, Clk::time_point end) {
    std::lock_guard lock(mutex);
    open_start = open_start ? std::min(*open_start, start) : start;
    open_end = open_end ? std::max(*open_end, end) : end;
  }
  Clk::duration total() {
    std::lock_guard lock(mutex);
    return spent + (open_start && open_end ? *open_end - *open_start : Clk::duration{});
  }
  void add(Clk::duration d) {
    std::lock_guard lock(mutex);
    spent += d;
  }
  void reset() {
    std::lock_guard lock(mutex);
    spent = {};
    first_send.reset();
    audio_seen = false;
    open_start.reset();
    open_end.reset();
  }
};

class TimedStream final : public TextStream {
 public:
  TimedStream(std::unique_ptr<TextStream> inner, ProviderTime& t)
      : inner_(std::move(inner)), t_(t) {}
  Task<std::optional<ProviderResult<std::string>>> next() override {
    const auto start = Clk::now();
    auto item = co_await inner_->next();
    t_.add(Clk::now() - start);
    co_return item;
  }

 private:
  std::unique_ptr<TextStream> inner_;
  ProviderTime& t_;
};

class TimedWriter final : public Writer {
 public:
  TimedWriter(std::shared_ptr<Writer> inner, ProviderTime& t) : inner_(std::move(inner)), t_(t) {}
  std::string_view name() const override { return inner_->name(); }
  Task<ProviderResult<std::unique_ptr<TextStream>>> write(WriteRequest r) override {
    const auto start = Clk::now();
    auto s = co_await inner_->write(std::move(r));
    t_.opening(start, Clk::now());
    if (!s) co_return std::unexpected(s.error());
    co_return std::make_unique<TimedStream>(std::move(*s), t_);
  }

 private:
  std::shared_ptr<Writer> inner_;
  ProviderTime& t_;
};

class TimedSession final : public SpeechSession {
 public:
  TimedSession(std::unique_ptr<SpeechSession> inner, ProviderTime& t)
      : inner_(std::move(inner)), t_(t) {}
  Task<ProviderResult<void>> push_text(std::string_view text) override {
    mark();
    co_return co_await inner_->push_text(text);
  }
  Task<ProviderResult<void>> finish() override {
    mark();
    co_return co_await inner_->finish();
  }
  Task<void> cancel() override { co_await inner_->cancel(); }

 private:
  void mark() {
    std::lock_guard lock(t_.mutex);
    if (!t_.first_send) t_.first_send = Clk::now();
  }
  std::unique_ptr<SpeechSession> inner_;
  ProviderTime& t_;
};

class TimedAudio final : public SpeechAudio {
 public:
  TimedAudio(std::unique_ptr<SpeechAudio> inner, ProviderTime& t)
      : inner_(std::move(inner)), t_(t) {}
  Task<ProviderResult<std::optional<AudioChunk>>> next_chunk() override {
    auto chunk = co_await inner_->next_chunk();
    if (chunk && *chunk && !(*chunk)->samples.empty()) {
      std::lock_guard lock(t_.mutex);
      // From our first send to the speaker until its audio is back in our hands.
      if (!t_.audio_seen && t_.first_send) t_.spent += Clk::now() - *t_.first_send;
      t_.audio_seen = true;
    }
    co_return chunk;
  }

 private:
  std::unique_ptr<SpeechAudio> inner_;
  ProviderTime& t_;
};

class TimedSpeaker final : public Speaker {
 public:
  TimedSpeaker(std::shared_ptr<Speaker> inner, ProviderTime& t) : inner_(std::move(inner)), t_(t) {}
  std::string_view name() const override { return inner_->name(); }
  std::uint32_t sample_rate() const override { return inner_->sample_rate(); }
  Task<ProviderResult<SpeechStream>> speak(std::string_view voice) override {
    const auto start = Clk::now();
    auto s = co_await inner_->speak(voice);
    t_.opening(start, Clk::now());
    if (!s) co_return std::unexpected(s.error());
    SpeechStream out;
    out.session = std::make_unique<TimedSession>(std::move(s->session), t_);
    out.audio = std::make_unique<TimedAudio>(std::move(s->audio), t_);
    co_return out;
  }
  Task<ProviderResult<std::vector<std::uint8_t>>> render(std::string_view v,
                                                         std::string_view t) override {
    co_return co_await inner_->render(v, t);
  }

 private:
  std::shared_ptr<Speaker> inner_;
  ProviderTime& t_;
};

// A render device that takes whatever is queued in large periods a few times a
// millisecond apart, so that a line's audio drains at once; and the note of when the
// first sounding sample was written into the ring after arm().
class WatchingBackend final : public DeviceBackend {
 public:
  std::expected<std::vector<AudioDevice>, std::string> devices(Direction) override {
    return std::vector<AudioDevice>{device()};
  }
  std::expected<std::optional<AudioDevice>, std::string> default_device(Direction) override {
    return std::optional<AudioDevice>{device()};
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_render(
      const AudioDevice&, const StreamConfig&, RenderCallback data, StreamErrorCallback) override {
    return std::make_unique<Stream>(std::move(data));
  }
  std::expected<std::unique_ptr<DeviceStream>, std::string> build_capture(
      const AudioDevice&, const StreamConfig&, CaptureCallback, StreamErrorCallback) override {
    return std::unexpected(std::string("none"));
  }
  OutputOptions options() {
    OutputOptions o;
    o.on_write = [this](std::span<const float> samples) { written(samples); };
    return o;
  }
  void arm() {
    std::lock_guard lock(mutex_);
    first_.reset();
    armed_ = true;
  }
  // The instant of the first sounding write since arm(), waiting for it at most `limit`.
  std::optional<Clk::time_point> first(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    written_.wait_for(lock, limit, [&] { return first_.has_value(); });
    return first_;
  }

 private:
  // On the writing thread, under the output's producer lock: the time is taken first.
  void written(std::span<const float> samples) {
    const auto now = Clk::now();
    {
      std::lock_guard lock(mutex_);
      if (!armed_ || std::none_of(samples.begin(), samples.end(), [](float s) { return s != 0; }))
        return;
      armed_ = false;
      first_ = now;
    }
    written_.notify_one();
  }
  static AudioDevice device() {
    AudioDevice d;
    d.id = "watch";
    d.name = "Watching Speaker";
    d.config = StreamConfig{48000, 2, SampleFormat::f32};
    return d;
  }
  class Stream final : public DeviceStream {
   public:
    explicit Stream(RenderCallback data) : data_(std::move(data)) {}
    ~Stream() override {
      stop_ = true;
      if (thread_.joinable()) thread_.join();
    }
    std::expected<void, std::string> start() override {
      thread_ = std::thread([this] {
        std::vector<float> period(2 * 4800);
        while (!stop_) {
          data_(period);
          std::this_thread::sleep_for(5ms);
        }
      });
      return {};
    }

   private:
    RenderCallback data_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
  };
  std::mutex mutex_;
  std::condition_variable written_;
  bool armed_ = false;
  std::optional<Clk::time_point> first_;
};

// Every thread of the process, at real-time priority or back at the ordinary one; false
// with the reason printed when the system refuses. Threads started later inherit it.
bool set_realtime(bool on) {
  sched_param param{};
  param.sched_priority = on ? 10 : 0;
  const int policy = on ? SCHED_FIFO : SCHED_OTHER;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    const pid_t tid = static_cast<pid_t>(std::stol(task.path().filename().string()));
    if (::sched_setscheduler(tid, policy, &param) != 0 && errno != ESRCH) {
      std::fprintf(stderr, "real-time priority refused: %s\n", std::strerror(errno));
      return false;
    }
  }
  if (ec) std::fprintf(stderr, "no thread list: %s\n", ec.message().c_str());
  return !ec;
}

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  const auto i = static_cast<std::size_t>(
      std::min<double>(v.size() - 1, std::floor(p * (v.size() - 1) + 0.5)));
  return v[i];
}

int run() {
  testing::FakeHosted hosted;
  ::setenv("KESTRELON_RELAY_URL", hosted.base_url().c_str(), 1);
  hosted.write_replies({testing::sse_reply(
      {testing::FakeHosted::text_event("Clean."), testing::FakeHosted::done_event()})});
  std::vector<float> chunk(2400);  // 100 ms at 24000 Hz
  for (std::size_t i = 0; i < chunk.size(); ++i)
    chunk[i] =
        0.5f * static_cast<float>(std::sin(2 * M_PI * 440.0 * static_cast<double>(i) / 24000.0));
  testing::HostedSpeakScript script;
  script.frames = {testing::FakeHosted::audio(chunk), testing::WsFrame{true, R"({"type":"done"})"}};
  hosted.speak_script(script);

  testing::Runtime runtime;
  testing::ContentTree tree;
  ManualClock clock;
  WatchingBackend backend;
  SessionSettings settings = testing::arena_settings();
  SessionOptions o = testing::fake_output_options(runtime, clock, backend);
  o.open_output_stream = [&backend](std::string_view device, float seconds) {
    return open_output_stream(backend, device, seconds, backend.options());
  };
  auto session = *session_new(tree.roots, settings, std::move(o));
  ProviderTime provider;
  HostedConfig config;
  config.token = "bench";
  set_writer(*session,
             std::make_shared<TimedWriter>(std::make_shared<HostedWriter>(config), provider));
  set_speaker(*session,
              std::make_shared<TimedSpeaker>(std::make_shared<HostedSpeaker>(config), provider));
  if (!open_output(*session)) {
    std::fprintf(stderr, "no output\n");
    return 1;
  }
  // No pacing gap between the rounds, so that the manual clock never has to move: every
  // line waits only for its trigger's wake.
  session->director.with([](Director& d) { d.base_gap = Duration::zero(); });
  session_start(session);

  const std::string token = "bench-token-0123456789abcdef";
  auto server =
      ApiServer::bind(runtime.io.get_executor(), ApiState{token, make_api_session(session)}, 0);
  if (!server) {
    std::fprintf(stderr, "no API server: %s\n", server.error().message().c_str());
    return 1;
  }
  boost::asio::co_spawn(
      runtime.io, [s = *server]() -> boost::asio::awaitable<void> { (void)co_await s->serve(); },
      boost::asio::detached);
  // Connected anew before each round of HTTP triggers: a connection left idle through the
  // other rounds would be closed by the server.
  std::optional<testing_api::Client> client;
  const std::vector<std::string> headers = {"Authorization: Bearer " + token,
                                            "Content-Type: application/json"};

  auto wait_for = [](auto done, std::chrono::milliseconds limit) {
    const auto until = Clk::now() + limit;
    while (!done() && Clk::now() < until)
      std::this_thread::sleep_for(50us);
    return done();
  };
  // One round of lines started by `start`; our own added time of each line after a
  // warm-up of 10, or nothing when a line did not play.
  auto measure = [&](const char* what, auto start) -> std::optional<std::vector<double>> {
    std::vector<double> ours;
    const int rounds = 200;
    for (int i = 0; i < rounds + 10; ++i) {
      // The last line is over: the loop has marked it spoken and sleeps again.
      const auto idle = [&] {
        const bool marked = session->director.with([](const Director& d) { return !d.speaking; });
        return !session->loop.busy.load() && marked && clock.sleepers() == 1;
      };
      if (!wait_for(idle, 5s)) {
        std::fprintf(stderr, "%s: loop not idle\n", what);
        return std::nullopt;
      }
      // The trigger finds the runtime's threads asleep, as a trigger at rest does.
      std::this_thread::sleep_for(2ms);
      provider.reset();
      backend.arm();
      const auto t0 = Clk::now();
      if (!start()) return std::nullopt;
      const auto t1 = backend.first(5s);
      if (!t1) {
        std::fprintf(stderr, "%s: no audio in round %d\n", what, i);
        return std::nullopt;
      }
      const Clk::duration spent = provider.total();
      const double total_ms = std::chrono::duration<double, std::milli>(*t1 - t0).count();
      const double provider_ms = std::chrono::duration<double, std::milli>(spent).count();
      if (i >= 10) ours.push_back(std::max(0.0, total_ms - provider_ms));
      wait_for([&] { return !session->loop.busy.load(); }, 5s);
    }
    return ours;
  };

  const auto direct_trigger = [&] {
    (void)push_event(*session, TriggerSource::hotkey, "death", std::nullopt, std::nullopt);
    return true;
  };
  const auto http_trigger = [&] {
    // The reply comes before the line plays: the handler only queues the moment.
    const auto reply =
        client->request("POST", "/trigger", headers, R"({"event":"death","source":"hotkey"})");
    if (reply.status != 200) {
      std::fprintf(stderr, "POST /trigger answered %u\n", reply.status);
      return false;
    }
    return true;
  };
  const auto report = [](const char* name, const std::vector<double>& ms) {
    std::printf("figure %s_median_ms %.3f ms\n", name, percentile(ms, 0.5));
    std::printf("figure %s_p99_ms %.3f ms\n", name, percentile(ms, 0.99));
  };
  const auto direct = measure("push_event", direct_trigger);
  if (!direct) return 1;
  client.emplace((*server)->port());
  const auto http = measure("POST /trigger", http_trigger);
  if (!http) return 1;
  report("trigger_to_first_sample", *direct);
  report("http_trigger_to_first_sample", *http);
  std::fflush(stdout);
  if (set_realtime(true)) {
    const auto direct_rt = measure("push_event, real-time", direct_trigger);
    if (!direct_rt) return 1;
    client.emplace((*server)->port());
    const auto http_rt = measure("POST /trigger, real-time", http_trigger);
    if (!http_rt) return 1;
    (void)set_realtime(false);
    report("trigger_to_first_sample_realtime", *direct_rt);
    report("http_trigger_to_first_sample_realtime", *http_rt);
  }
  std::fflush(stdout);
  std::_Exit(0);
}

}  // namespace
}  // namespace kestrelon

int main() {
  return kestrelon::run();
}
