// A sound device whose stream was lost (the output, the microphone, the clip bed) and
// its reopening: the first try at once, then spaced out from 1 s doubling to 30 s while
// the device stays away, so that a sound server that is gone does not cost a connect at
// every turn. The loss is told once; the failed tries are only logged.
//
// A plain value: its owner guards it.
#pragma once

#include <algorithm>
#include <chrono>
#include <utility>

#include "core/clock.hpp"

namespace kestrelon {

struct DeviceHealth {
  static constexpr Duration kFirstPause = std::chrono::seconds(1);
  static constexpr Duration kLongestPause = std::chrono::seconds(30);

  bool lost = false;
  // No reopen before this instant.
  MonoTime retry_at{};
  // The pause that came before the last failed reopen; none before the first.
  Duration pause{};

  // Marks the device lost, with its next reopen allowed at once. True only the first
  // time, when the loss is to be told.
  bool lose() {
    if (lost) return false;
    *this = DeviceHealth{true, MonoTime{}, Duration{}};
    return true;
  }
  bool may_reopen(MonoTime now) const { return !lost || now >= retry_at; }
  // A reopen of the lost device failed at `now`: the next one waits longer.
  void reopen_failed(MonoTime now) {
    pause = pause == Duration{} ? kFirstPause : std::min(pause * 2, kLongestPause);
    retry_at = now + pause;
  }
  // The device opened again: well from now on. True when it had been lost.
  bool recover() { return std::exchange(*this, DeviceHealth{}).lost; }
};

}  // namespace kestrelon
