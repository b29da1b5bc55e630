// The session's providers: the writer of the lines, the speaker that voices them and the
// transcriber of the microphone. The provider set-up (shell/provider_setup.cpp) installs
// them with set_writer, set_speaker and set_transcriber; none means that part is not
// configured, unless the set-up says it is still waiting for the keys to build them with,
// or that the keyring could not tell whether the key is stored.
//
// Thread safety: each slot has its own lock, held only to copy or swap its value and
// never together with another slot's; a provider is called outside it. The flag is an
// atomic of its own.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "core/guarded.hpp"

namespace kestrelon {

class Writer;       // providers/provider.hpp
class Speaker;      // providers/provider.hpp
class Transcriber;  // providers/provider.hpp

struct ProviderPort {
  RwSlot<std::shared_ptr<Writer>> writer;
  RwSlot<std::shared_ptr<Speaker>> speaker;
  RwSlot<std::shared_ptr<Transcriber>> transcriber;
  // True from a build that waits for the keyring's first answer until it has installed
  // the writer and the speaker: an empty role then tells nothing of the keys yet.
  std::atomic<bool> awaiting_keys{false};
  // Why the writer or the speaker is empty when the keyring could not tell whether its key
  // is stored (locked, silent, refusing), in plain words with what to do. Empty: the key
  // is known to be absent, or the role is built.
  RwSlot<std::string> writer_unread;
  RwSlot<std::string> speaker_unread;
};

}  // namespace kestrelon
