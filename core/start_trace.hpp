// The start's phases on the monotonic clock, for finding where a start spends its time.
// Every phase is noted (a few words and a time, no allocation); the lines go out only
// once tracing is on, those noted before it first, so a switch read late in the start
// still shows the phases before it. A line reads
//   start phase=<name> mono_ms=<CLOCK_MONOTONIC in ms> since_first_ms=<ms since the first phase>
// and comparing mono_ms with a starter's own monotonic clock shows what came before main.
//
// Thread-safe: mark() and enable() from any thread.
#pragma once

#include <cstdio>
#include <string_view>

namespace kestrelon {

// Notes a phase (a literal: its text is kept, not copied).
void start_trace_mark(std::string_view phase);
// Turns the lines on, written to `out` (standard output by default), the phases so far first.
void start_trace_enable(std::FILE* out = stdout);
bool start_trace_enabled();
// On when the environment's KESTRELON_TRACE_START is set and not "0" or empty.
bool start_trace_wanted_by_environment();

}  // namespace kestrelon
