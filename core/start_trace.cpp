/*
 * Keeps the start's phases in one process-wide record and prints them once an output is set.
 * Marking and enabling hold the same mutex, so a phase noted while another thread enables the
 * trace is either replayed or written live, never both.
 */
#include "core/start_trace.hpp"

#include <time.h>

#include <array>
#include <cstdlib>
#include <mutex>

namespace kestrelon {

namespace {

struct Phase {
  std::string_view name;
  double mono_ms = 0;
};

// A start has a couple of dozen phases; later ones beyond this are written but not kept.
constexpr std::size_t kKeptPhases = 64;

struct Trace {
  std::mutex mutex;
  std::array<Phase, kKeptPhases> phases{};
  std::size_t count = 0;
  // Negative until the first phase is noted.
  double first_ms = -1;
  std::FILE* out = nullptr;
};

Trace& trace() {
  static Trace t;
  return t;
}

double monotonic_ms() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  // 12 s and 345678900 ns give 12345.6789, printed as 12345.679.
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

void write(std::FILE* out, const Phase& phase, double first_ms) {
  // The precision bounds the read, as a string_view need not end in a null.
  std::fprintf(out, "start phase=%.*s mono_ms=%.3f since_first_ms=%.3f\n",
               static_cast<int>(phase.name.size()), phase.name.data(), phase.mono_ms,
               phase.mono_ms - first_ms);
  std::fflush(out);
}

}  // namespace

void start_trace_mark(std::string_view phase) {
  // The clock is read before locking, so waiting for the mutex is not counted.
  const Phase p{phase, monotonic_ms()};
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  if (t.first_ms < 0) t.first_ms = p.mono_ms;
  if (t.count < kKeptPhases) t.phases[t.count++] = p;
  if (t.out != nullptr) write(t.out, p, t.first_ms);
}

void start_trace_enable(std::FILE* out) {
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  // The first output stays; a later call neither redirects nor replays.
  if (t.out != nullptr) return;
  t.out = out;
  for (std::size_t i = 0; i < t.count; ++i)
    write(out, t.phases[i], t.first_ms);
}

bool start_trace_enabled() {
  Trace& t = trace();
  std::lock_guard lock(t.mutex);
  return t.out != nullptr;
}

bool start_trace_wanted_by_environment() {
  const char* v = std::getenv("KESTRELON_TRACE_START");
  return v != nullptr && *v != '\0' && std::string_view(v) != "0";
}

}  // namespace kestrelon
