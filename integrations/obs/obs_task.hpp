// The OBS ducking task: while the co-host speaks, the chosen OBS inputs go down by a
// fixed number of decibels, and after the line (and its hold) they come back in a short
// three-step ramp.
//
// One task per session owns everything OBS: the connection, the levels saved before a
// duck and the restore timer. Everybody else talks to it through its link: the main
// loop's line start and end, new settings from apply_obs, and the OBS commands' test
// and input-list requests, which wait for the task's answer (bounded).
//
// Levels never drift down: the saved levels of a duck that could not be undone (a duck
// that failed part-way, OBS gone during the ramp, new settings or a test while ducked)
// are kept and set again first on the next successful connect: the task connects again
// on a short timer while such levels wait, and when it ends it makes a short best-effort
// restore. An input listed twice is ducked once.
//
// Threads: the task runs on a strand of its own; the link may be used from any thread.
// The status record is behind a mutex held only for field writes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "core/settings.hpp"
#include "net/obs_client.hpp"
#include "session/obs_port.hpp"

namespace kestrelon {

struct SessionHooks;

struct ObsTaskOptions {
  net::ObsLimits limits;
  // No duck tries to connect again this soon after its own connect failed.
  std::chrono::milliseconds retry_pause = std::chrono::seconds(10);
  // While levels are left lowered with the connection gone, the task connects again this
  // often, for this long, and sets them back at once.
  std::chrono::milliseconds reconnect_every = std::chrono::seconds(2);
  std::chrono::milliseconds reconnect_for = std::chrono::minutes(1);
  // The pause between the restore ramp's steps.
  std::chrono::milliseconds ramp_step = std::chrono::milliseconds(60);
  // The best-effort restore when the task ends.
  std::chrono::milliseconds final_restore = std::chrono::seconds(1);
  // How long a test or list request waits for the task's answer.
  std::chrono::milliseconds reply_limit = std::chrono::seconds(30);
};

// Starts the task on its own strand of `executor` and returns its link. The task ends
// when the link is stopped or dropped (after its final restore).
std::shared_ptr<ObsLink> spawn_obs_task(const boost::asio::any_io_executor& executor,
                                        ObsSettings settings, std::optional<std::string> password,
                                        ObsTaskOptions options);

// The level sent for a target: clamped to -100 ... 26 dB; nothing (JSON null) when the
// target is not a finite number.
std::optional<float> obs_volume_level(float db);

// Installs spawn_obs_task with the default options.
void install_obs_hooks(SessionHooks& hooks);

}  // namespace kestrelon
