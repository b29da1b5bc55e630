/*
 * Binds a session's microphone hook to the listener.
 */
#include "session/listen/listen_hooks.hpp"

#include "session/listen/mic_listener.hpp"

namespace kestrelon {

void install_listen_hooks(SessionHooks& hooks) {
  // Default options leave `open` empty, selecting open_input_stream.
  hooks.apply_mic = [](Session& s) { apply_mic(s); };
}

}  // namespace kestrelon
