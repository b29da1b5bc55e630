// The session's providers: the writer of the lines, the speaker that voices them and the
// transcriber of the microphone. The provider set-up (shell/provider_setup.cpp) installs
// them with set_writer, set_speaker and set_transcriber; none means that part is not
// configured, unless the set-up says it is still waiting for the keys to build them with.
//
// Thread safety: each slot has its own lock, held only to copy or swap the pointer and
// never together with another slot's; a provider is called outside it. The flag is an
// atomic of its own.
#pragma once

#include <atomic>
#include <memory>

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
};

}  // namespace kestrelon
