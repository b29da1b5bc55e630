/*
 * Fills the session's three callbacks with captureless lambdas that forward to the functions of
 * the same names, moving the activity id through.
 */
#include "api/listen_hooks.hpp"

#include "api/clips.hpp"
#include "api/mic_listener.hpp"

namespace kestrelon {

void install_listen_hooks(SessionHooks& hooks) {
  hooks.apply_mic = [](Session& s) { apply_mic(s); };
  hooks.apply_clip_bed = [](Session& s) { apply_clip_bed(s); };
  hooks.clip_export_task = [](const std::shared_ptr<Session>& s, std::string activity_id) {
    clip_export_task(s, std::move(activity_id));
  };
}

}  // namespace kestrelon
