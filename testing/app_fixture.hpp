// The application state of the shell's and the commands' tests, made as the desktop
// program makes it but without a window: a real session over a small content tree (the
// personas alpha and beta, the preset arena; the user root in the data folder) on a
// runtime of its own with a manual clock and a fake output device, a real data folder in
// a temporary folder, the provider set-up over a key store in memory (its providers
// rebuilt when a refresh or unlock changes what it knows), a key lane, and hotkey
// supervision whose daemon ends at once with its final exit code (each launch's bindings
// path recorded). Events sent to the page are recorded too.
//
// Not thread-safe; the test's thread drives it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "api/server.hpp"
#include "core/blocking_pool.hpp"
#include "core/clock.hpp"
#include "core/content_store.hpp"
#include "core/json.hpp"
#include "core/task_set.hpp"
#include "integrations/games/session_adapters.hpp"
#include "session/session.hpp"
#include "shell/app_state.hpp"
#include "shell/data_folder.hpp"
#include "shell/hotkeys/daemon_process.hpp"
#include "shell/hotkeys/hotkey_supervisor.hpp"
#include "shell/keys/key_store.hpp"
#include "shell/provider_setup.hpp"
#include "testing/eventually.hpp"
#include "testing/fake_audio_backend.hpp"
#include "testing/memory_credential_store.hpp"
#include "testing/runtime.hpp"
#include "testing/session_fixture.hpp"
#include "testing/temp_dir.hpp"

namespace kestrelon::testing {

// A daemon that ends at once with the final exit code, so that its supervisor ends too.
class EndingDaemon final : public DaemonChild {
 public:
  int pid() const override { return -1; }
  boost::asio::awaitable<DaemonEvent> next() override {
    DaemonEvent end;
    end.kind = DaemonEvent::Kind::exited;
    end.exit_code = kHotkeyDaemonFinalExit;
    co_return end;
  }
  void kill() override {}
};

class AppFixture {
 public:
  explicit AppFixture(SessionSettings settings = arena_settings()) {
    write_file(builtin / "personas" / "alpha.json",
               persona_json("alpha", "Alpha", R"("cartesia":"voice-a","elevenlabs":"el-a")"));
    write_file(builtin / "personas" / "beta.json", persona_json("beta", "Beta", ""));
    write_file(builtin / "presets" / "arena.json", kArenaPreset);
    roots = {builtin, *folder.user_content_root()};

    SessionOptions options = fake_output_options(runtime, clock, backend);
    options.blocking = blocking;
    // The games' feeds as the program has them; no adapter runs a thread here.
    options.hooks.game_feeds = game_feeds();
    auto made = session_new(roots, std::move(settings), std::move(options));
    if (!made) throw std::runtime_error("session: " + format_content_error(made.error()));

    HotkeyOptions hotkey_options;
    hotkey_options.executor = runtime.io.get_executor();
    // Any program that exists: the launcher below starts nothing.
    hotkey_options.program = "/bin/true";
    hotkey_options.launcher = [this](const DaemonLaunch& launch,
                                     const boost::asio::any_io_executor&)
        -> std::expected<std::shared_ptr<DaemonChild>, std::string> {
      std::lock_guard lock(mutex_);
      launches_.push_back(launch);
      return std::make_shared<EndingDaemon>();
    };
    auto hotkeys = hotkey_state_new(std::move(hotkey_options), "test-token");

    // The store in memory answers at once: the providers are built on the caller's thread.
    auto providers = ProviderSetup::create(KeyStore(credentials), folder);
    auto emit = [this](std::string_view event, json::Value payload) {
      std::lock_guard lock(mutex_);
      events_.emplace_back(std::string(event), std::move(payload));
    };
    state = std::make_shared<AppState>(AppState{
        hotkeys, "test-token", *made, folder, std::move(providers), std::move(emit), kApiPort,
        nullptr, std::make_shared<TaskSet>(runtime.io.get_executor()), key_lane});
    state->providers->follow_key_changes(state->session);
  }

  ~AppFixture() {
    stop_hotkeyd(*state->hotkeys);
    EXPECT_TRUE(eventually([&] { return hotkey_supervisors(*state->hotkeys) == 0; }));
    EXPECT_EQ(state->tasks->stop(std::chrono::seconds(5)), 0u);
    session_stop(state->session);
    key_lane->join();
    blocking->join();
  }
  AppFixture(const AppFixture&) = delete;
  AppFixture& operator=(const AppFixture&) = delete;

  Session& session() { return *state->session; }

  std::vector<DaemonLaunch> launches() const {
    std::lock_guard lock(mutex_);
    return launches_;
  }
  std::vector<std::pair<std::string, json::Value>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // Declared before the runtime: the session's tasks use them until it is gone.
  ManualClock clock;
  FakeRenderBackend backend;
  std::shared_ptr<BlockingPool> blocking = std::make_shared<BlockingPool>(2);
  std::shared_ptr<BlockingPool> key_lane = std::make_shared<BlockingPool>(2);
  Runtime runtime;
  TempDir dir{"kestrelon-commands"};
  std::filesystem::path builtin = dir / "builtin";
  DataFolder folder{dir / "data"};
  std::vector<std::filesystem::path> roots;
  std::shared_ptr<MemoryCredentialStore> credentials = std::make_shared<MemoryCredentialStore>();
  std::shared_ptr<AppState> state;

 private:
  mutable std::mutex mutex_;
  std::vector<DaemonLaunch> launches_;
  std::vector<std::pair<std::string, json::Value>> events_;
};

}  // namespace kestrelon::testing
