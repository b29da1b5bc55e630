// A sound device whose stream was lost (the output, the microphone, the clip bed) and
// its reopening: the first try at once, then spaced out from 1 s doubling to 30 s while
// the device stays away, so that a sound server that is gone does not cost a connect at
// every turn. The loss is told once; the failed tries are only logged.
//
// The microphone and the clip bed reopen by themselves, so a device that opens and then
// fails at once would be lost and back again at every try. For them a reopened device is
// back only once it has stayed up for kSettle: a failure before that is one more failed
// reopen of the same loss (not told again, and the next pause is longer).
//
// A plain value: its owner guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <optional>
#include <utility>

#include "core/clock.hpp"

namespace kestrelon {

struct DeviceHealth {
  static constexpr Duration kFirstPause = std::chrono::seconds(1);
  static constexpr Duration kLongestPause = std::chrono::seconds(30);
  static constexpr Duration kSettle = std::chrono::seconds(5);

  bool lost = false;
  // No reopen before this instant.
  MonoTime retry_at{};
  // The pause that came before the last failed reopen; none before the first.
  Duration pause{};
  // While lost: when the device opened again, until it has stayed up for kSettle.
  std::optional<MonoTime> reopened_at{};

  // Marks the device lost, with its next reopen allowed at once. True only the first
  // time, when the loss is to be told.
  bool lose() {
    if (lost) return false;
    *this = DeviceHealth{true, MonoTime{}, Duration{}, std::nullopt};
    return true;
  }
  bool may_reopen(MonoTime now) const { return !lost || (!reopened_at && now >= retry_at); }
  // A reopen of the lost device failed at `now`: the next one waits longer.
  void reopen_failed(MonoTime now) {
    reopened_at.reset();
    pause = pause == Duration{} ? kFirstPause : std::min(pause * 2, kLongestPause);
    retry_at = now + pause;
  }
  // The device opened again: well from now on. True when it had been lost.
  bool recover() { return std::exchange(*this, DeviceHealth{}).lost; }

  // The open device's stream failed at `now`. True when that is a loss to tell; false
  // while the device was lost already or had been reopened less than kSettle before.
  bool fail(MonoTime now) {
    if (!lost) return lose();
    reopen_failed(now);
    return false;
  }
  // The lost device opened again at `now`; it is back once it has stayed up for kSettle.
  void reopened(MonoTime now) { reopened_at = now; }
  // True when the lost device's owner has something to do at `now`: a reopen, or telling
  // that a reopened device is back.
  bool due(MonoTime now) const {
    return lost && (reopened_at ? now - *reopened_at >= kSettle : now >= retry_at);
  }
  // True once, when a reopened device has stayed up for kSettle: its return is to be
  // told, and it is well from now on.
  bool settled(MonoTime now) {
    if (!lost || !reopened_at || now - *reopened_at < kSettle) return false;
    *this = DeviceHealth{};
    return true;
  }
};

}  // namespace kestrelon
