// Provider set-up after a settings change that keeps the local whisper model: the
// rebuild must not load the model again, so it costs a few constructors and the session's
// installs. The model file has the real base model's shape and size (random weights), so
// a reload would show at once.
//
//   figure rebuild_providers_ms      median of the rebuilds, the model kept
//   figure first_build_providers_ms  the first build, which loads the model
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <vector>

#include "core/blocking_pool.hpp"
#include "session/session.hpp"
#include "shell/provider_setup.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/session_fixture.hpp"
#include "testing/whisper_model.hpp"

namespace {

using namespace kestrelon;
using Steady = std::chrono::steady_clock;

double ms_since(Steady::time_point t0) {
  return std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
}

}  // namespace

int main() {
  testing::Runtime runtime;
  testing::ContentTree tree;
  testing::TempDir data("kestrelon-bench-shell");
  testing::write_whisper_model(data / "models" / "ggml-base.en.bin", testing::whisper_base_shape());

  SessionOptions o;
  o.executor = runtime.io.get_executor();
  o.blocking = std::make_shared<BlockingPool>(2);
  o.open_output_stream = [](std::string_view,
                            float) -> std::expected<std::shared_ptr<OutputStream>, AudioError> {
    return std::unexpected(AudioError::no_default_output());
  };
  SessionSettings settings = testing::arena_settings();
  settings.stt = SttTier::Local;
  auto session = *session_new(tree.roots, settings, std::move(o));

  auto store = std::make_shared<testing::MemoryCredentialStore>();
  store->entries["anthropic_api_key"] = "sk-bench";
  store->entries["cartesia_api_key"] = "ck-bench";
  auto setup = ProviderSetup::create(KeyStore(store), DataFolder(data.path()),
                                     endpoints_at("http://127.0.0.1:9"));

  const auto t0 = Steady::now();
  setup->build_providers(session).wait();
  const double first = ms_since(t0);

  std::vector<double> rebuilds;
  for (int i = 0; i < 40; ++i) {
    SessionSettings next = settings_snapshot(*session);
    next.volume = static_cast<std::uint8_t>(40 + i);
    (void)update_settings(*session, next);
    const auto t1 = Steady::now();
    setup->build_providers(session).wait();
    rebuilds.push_back(ms_since(t1));
  }
  std::sort(rebuilds.begin(), rebuilds.end());
  std::printf("model loads: %llu, ffmpeg probes: %llu\n",
              static_cast<unsigned long long>(setup->whisper().loads()),
              static_cast<unsigned long long>(setup->ffmpeg().probes()));
  std::printf("figure first_build_providers_ms %.2f ms\n", first);
  std::printf("figure rebuild_providers_ms %.3f ms\n", rebuilds[rebuilds.size() / 2]);
  session.reset();
  return setup->whisper().loads() == 1 ? 0 : 1;
}
