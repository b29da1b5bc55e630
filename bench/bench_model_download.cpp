// The local speech model's download from a loopback server through the real client, the
// part file, the checksum and the load check, on a model file of the base size (random
// weights, the real layout). The figure is the best of three runs in megabytes (10^6
// bytes) per second, from the request to the file in place.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "core/blocking_pool.hpp"
#include "shell/speech_model/model_download.hpp"
#include "testing/fake_server.hpp"
#include "testing/runtime.hpp"
#include "testing/temp_dir.hpp"
#include "testing/whisper_model.hpp"

namespace {

using namespace kestrelon;
using Steady = std::chrono::steady_clock;

constexpr int kRuns = 3;

}  // namespace

int main() {
  testing::TempDir dir("kestrelon-bench-model-download");
  const std::string bytes = testing::whisper_model_bytes(testing::whisper_base_shape());
  testing::FakeReply reply;
  // Pieces as a file server would write them.
  for (std::size_t at = 0; at < bytes.size(); at += std::size_t{1} << 20)
    reply.chunks.push_back(bytes.substr(at, std::size_t{1} << 20));
  testing::FakeServer server;
  server.on_http("GET", "/model", [&reply](const testing::RecordedRequest&) { return reply; });

  ModelSource source;
  source.url = server.base_url() + "/model";
  source.sha1 = sha1_hex(bytes);
  testing::Runtime runtime;
  BlockingPool pool(2);
  const std::filesystem::path model = dir / "ggml-base.en.bin";

  double best = 0;
  for (int run = 0; run < kRuns; ++run) {
    std::filesystem::remove(model);
    const auto t0 = Steady::now();
    auto done = runtime.run(download_model_file(source, model, pool, [](const ModelProgress&) {}),
                            std::chrono::seconds(120));
    const double seconds = std::chrono::duration<double>(Steady::now() - t0).count();
    if (!done) {
      std::fprintf(stderr, "download failed: %s\n", done.error().c_str());
      return 1;
    }
    best = std::max(best, static_cast<double>(bytes.size()) / 1e6 / seconds);
  }
  std::printf("%.1f MB model, best of %d downloads\n", static_cast<double>(bytes.size()) / 1e6,
              kRuns);
  std::printf("figure model_download_mb_s %.1f MB/s\n", best);
  return 0;
}
