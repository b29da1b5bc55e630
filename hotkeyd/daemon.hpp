// The daemon's entry: start-up in order (log, token, arguments, standard-input watch,
// bindings file, keyboard hook, tables, ready line, poster), then the hook's event loop
// on the calling thread, which must be the process's main thread.
//
// Exit codes: 0 after the usage line and when standard input ends under --watch-stdin; 1
// after a fatal error, written to standard error ("Error: ..." and, for a failed step,
// "Caused by:" with the reason); 3 when this machine can have no keyboard hook (no X
// display, no XInput 2), after an "unsupported" status line: starting again will not help.
#pragma once

#include <string>
#include <vector>

namespace kestrelon {

inline constexpr int kExitUnsupported = 3;

int run_hotkeyd(const std::vector<std::string>& args);

}  // namespace kestrelon
