// The settings file read at start-up and the built-in content load: the two record reads
// on the way to a running session. Pass the content folder as the first argument to
// measure another one.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "core/content_store.hpp"
#include "core/settings.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Best of several rounds, in seconds per call.
template <class F>
double best_of(int rounds, int calls, F&& f) {
  double best = 1e30;
  for (int r = 0; r < rounds; ++r) {
    const auto t0 = Clock::now();
    for (int i = 0; i < calls; ++i)
      f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count() / calls);
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  using namespace kestrelon;
  const fs::path content =
      argc > 1 ? fs::path(argv[1]) : fs::path(KESTRELON_SOURCE_DIR) / "content";
  const std::string text = write_settings_json(default_settings(), true);
  std::size_t sink = 0;

  const double settings_s = best_of(7, 5000, [&] {
    auto s = read_settings_json(text);
    sink += s ? s->persona_id.size() : 0;
  });

  const std::vector<fs::path> roots{content};
  auto loaded = load_content(roots);
  if (!loaded) {
    std::fprintf(stderr, "%s\n", format_content_error(loaded.error()).c_str());
    return 1;
  }
  const double content_s = best_of(5, 20, [&] {
    auto set = load_content(roots);
    sink += set ? set->personas.size() : 0;
  });

  std::printf("read_settings_json on the default file (%zu bytes)\n", text.size());
  std::printf("load_content on %zu personas and %zu presets\n", loaded->personas.size(),
              loaded->presets.size());
  std::printf("figure read_settings_default_us %.2f us\n", settings_s * 1e6);
  std::printf("figure load_content_builtin_ms %.3f ms\n", content_s * 1e3);
  std::printf("(checksum %zu)\n", sink);
  return 0;
}
