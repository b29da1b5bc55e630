// The session's providers: the writer of the lines, the speaker that voices them and the
// transcriber of the microphone. The provider set-up (shell/provider_setup.cpp) installs
// them with set_writer, set_speaker and set_transcriber; none means that part is not
// configured.
//
// Thread safety: each slot has its own lock, held only to copy or swap the pointer and
// never together with another slot's; a provider is called outside it.
#pragma once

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
};

}  // namespace kestrelon
