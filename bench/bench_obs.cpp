// How long a duck takes against a real OBS Studio on loopback: from LineStarted to the
// reply of the last SetInputVolume for three inputs (the moment the task marks the
// status ducked), with the connection already open as it is during a session. The
// figure is the median of the rounds.
//
// OBS runs in a private network namespace (its WebSocket server listens on every
// interface), so the benchmark needs the right to make one; without it, or without OBS,
// it prints why and no figure.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "integrations/obs/obs_task.hpp"
#include "testing/obs_studio.hpp"
#include "testing/pulse_server.hpp"
#include "testing/temp_dir.hpp"

namespace {

using namespace kestrelon;
using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
namespace asio = boost::asio;

constexpr int kRounds = 40;

template <class F>
bool wait_for(F&& condition, std::chrono::milliseconds limit) {
  const auto end = Steady::now() + limit;
  while (Steady::now() < end) {
    if (condition()) return true;
    std::this_thread::yield();
  }
  return condition();
}

}  // namespace

int main() {
  if (auto netns = testing::enter_private_network(); !netns) {
    std::printf("bench_obs: skipped, no private network namespace (%s)\n", netns.error().c_str());
    return 0;
  }
  testing::TempDir dir("kestrelon-bench-obs");
  const std::string tone = (dir / "tone.wav").string();
  if (auto made = testing::run_program(
          {"sox", "-n", "-r", "48000", "-c", "2", tone, "synth", "4", "sine", "440"});
      !made) {
    std::printf("bench_obs: skipped, no tone (%s)\n", made.error().c_str());
    return 0;
  }
  auto obs = testing::ObsStudio::start({});
  if (!obs) {
    std::printf("bench_obs: skipped, OBS did not start (%s)\n", obs.error().c_str());
    return 0;
  }
  const std::vector<std::string> inputs = {"Game", "Music", "Alerts"};
  for (const std::string& name : inputs) {
    if (auto r = testing::obs_add_media_input((*obs)->port(), (*obs)->password(), name, tone); !r) {
      std::printf("bench_obs: input not made (%s)\n", r.error().c_str());
      return 1;
    }
  }

  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&io] { io.run(); });

  ObsSettings settings;
  settings.enabled = true;
  settings.port = (*obs)->port();
  settings.inputs = inputs;
  settings.hold_ms = 0;
  std::shared_ptr<ObsLink> link =
      spawn_obs_task(io.get_executor(), settings, (*obs)->password(), ObsTaskOptions{});
  auto version = asio::co_spawn(io, link->test_connection(), asio::use_future).get();
  if (!version) {
    std::printf("bench_obs: no connection (%s)\n", version.error().c_str());
    return 1;
  }

  std::vector<double> ms;
  for (int round = 0; round < kRounds; ++round) {
    const auto t0 = Steady::now();
    link->send(ObsLineStarted{});
    if (!wait_for([&] { return link->status().ducked; }, 5s)) {
      std::printf("bench_obs: duck did not complete (%s)\n",
                  link->status().error.value_or("no error").c_str());
      return 1;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
    link->send(ObsLineEnded{});
    wait_for([&] { return !link->status().ducked; }, 5s);
  }
  asio::co_spawn(io, link->stop(), asio::use_future).get();
  link.reset();
  work.reset();
  for (auto& t : threads)
    t.join();

  std::sort(ms.begin(), ms.end());
  std::printf("rounds %d, fastest %.2f ms, slowest %.2f ms\n", kRounds, ms.front(), ms.back());
  std::printf("figure obs_duck_ms %.2f ms\n", ms[ms.size() / 2]);
  return 0;
}
