/*
 * Makes a set of short spoken reactions for a preset's high and urgent events: the writer supplies
 * the texts, the speaker turns each into a clip, and the whole set is written to disk and loaded
 * into the session's library. The ways to ask for a render meet in render_unless_rendering, which
 * reuses a stored set unless forced and otherwise claims the set's key, so that one render per set
 * runs at a time. A direct request fails when the key is already claimed, while the automatic one
 * stays quiet. Progress and outcomes go to the activity log.
 */
#include "session/stingers/stinger_render.hpp"

#include <algorithm>
#include <exception>
#include <span>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/co_spawn.hpp>

#include "audio/decode.hpp"
#include "core/event_match.hpp"
#include "core/prompt.hpp"
#include "providers/render_reply.hpp"
#include "session/line_writing.hpp"
#include "session/session_text.hpp"
#include "session/stingers/stinger_sets.hpp"

namespace kestrelon {

namespace asio = boost::asio;

namespace {

// The limit given in the system prompt. The user prompt asks for 1-5 words, so this one is a
// little wider.
constexpr std::uint16_t kStingerWordLimit = 8;
// Covers one event's whole reply, which is up to six short lines.
constexpr std::uint32_t kStingerMaxTokens = 200;
constexpr float kStingerTemperature = 1.0f;

// Holds a set's key text in `stingers.renders` for the life of one render, whatever
// way the render ends.
class RenderClaim {
 public:
  // The insert both tests and takes the key under one lock, so of two renders starting together
  // only one gets a claim. The other gets nothing and must not render.
  static std::optional<RenderClaim> take(Session& session, std::string text) {
    const bool fresh = session.stingers.renders.with(
        [&](std::set<std::string>& keys) { return keys.insert(text).second; });
    if (!fresh) return std::nullopt;
    return RenderClaim(session, std::move(text));
  }
  // Handing the claim out of `take` moves it. The source's pointer is cleared so that its
  // destructor doesn't release a key that the new claim still holds.
  RenderClaim(RenderClaim&& other) noexcept
      : session_(std::exchange(other.session_, nullptr)), text_(std::move(other.text_)) {}
  // Two claims on one key would release it twice, the first time while its render was still
  // running.
  RenderClaim(const RenderClaim&) = delete;
  RenderClaim& operator=(const RenderClaim&) = delete;
  RenderClaim& operator=(RenderClaim&&) = delete;
  ~RenderClaim() {
    if (session_)
      session_->stingers.renders.with([&](std::set<std::string>& keys) { keys.erase(text_); });
  }

 private:
  RenderClaim(Session& session, std::string text) : session_(&session), text_(std::move(text)) {}
  // Not owned: the session must outlive the claim. The coroutine that takes the claim holds the
  // session in a parameter for that long.
  Session* session_;
  std::string text_;
};

// A rendered clip is stored only when it is audio that plays: a reply that does not decode,
// or holds no sound, fails the render and leaves the set on disk as it was.
ProviderResult<void> check_rendered_clip(std::string_view provider,
                                         const std::vector<std::uint8_t>& wav) {
  const std::string_view bytes(reinterpret_cast<const char*>(wav.data()), wav.size());
  auto clip = decode_bytes(std::span<const std::uint8_t>(wav), "wav");
  if (!clip) return std::unexpected(not_audio(provider, bytes, audio_error_display(clip.error())));
  // A WAV file can be well formed and still have no samples; played, it would be a silent stinger.
  if (clip->samples.empty()) return std::unexpected(not_audio(provider, bytes, "no sound in it"));
  return {};
}

// Steps from the writer and speaker to the written set. Nothing is written before every
// event has its reactions, so a failure leaves no set behind.
asio::awaitable<SessionResult<SetManifest>> render_set(std::shared_ptr<Session> session,
                                                       std::filesystem::path root, SetKey key) {
  // The reference stays valid across the awaits because the coroutine keeps the shared pointer it
  // was given.
  Session& s = *session;
  // Holds its own share of the writer, and of the speaker below, so replacing either in the
  // session during the render doesn't take it away midway.
  std::shared_ptr<Writer> writer = s.providers.writer.get();
  if (!writer) co_return std::unexpected(missing_writer(s));
  std::shared_ptr<Speaker> speaker = s.providers.speaker.get();
  if (!speaker) co_return std::unexpected(missing_speaker(s));
  // The voice id in the key means something only to the provider it was made for. The active
  // speaker may be another one by now, and its clips would be stored under the wrong key.
  if (speaker->name() != key.provider) {
    co_return std::unexpected(SessionError::message(
        fmt::format("active speaker is {}, set wants {}", speaker->name(), key.provider)));
  }
  // One copy for the whole render, so a settings change midway can't mix two counts or vibes in
  // one set.
  const SessionSettings settings = settings_snapshot(s);
  const unsigned count = stinger_count_per_event(settings.stinger_count);

  std::optional<Persona> persona;
  std::optional<GamePreset> preset;
  {
    // The persona and preset are copied out so that the content snapshot is released before the
    // long waits on the providers.
    const ContentSnapshot content = content_snapshot(s);
    auto p = find_persona(*content, key.persona_id);
    if (!p) co_return std::unexpected(SessionError::content(std::move(p.error())));
    persona = **p;
    auto g = find_preset(*content, key.preset_id);
    if (!g) co_return std::unexpected(SessionError::content(std::move(g.error())));
    preset = **g;
  }
  PromptOptions options;
  options.word_limit = kStingerWordLimit;
  options.family_safe = settings.family_safe;
  options.vibe = settings.vibe;
  const std::string system = build_system_prompt(options, *persona, *preset);
  const auto events = stinger_set_events(*preset);

  // Published only after every check above has passed, so a render that can't begin isn't
  // announced.
  auto entry = activity_entry_new(
      ActivityKind::config,
      fmt::format("Rendering {} \u00d7 {} for {} in this voice\u2026", counted(count, "stinger"),
                  counted(events.size(), "event"), persona->name));
  entry.persona_id = persona->id;
  emit(s, std::move(entry));

  std::vector<RenderedStinger> rendered;
  for (const auto& event : events) {
    // One request per event asks for all its reactions together, which is what lets the prompt
    // demand that they differ.
    WriteRequest request{system, stinger_user_prompt(count, event.second), kStingerMaxTokens,
                         kStingerTemperature};
    auto reply = co_await write_whole_reply(*writer, std::move(request));
    if (!reply) co_return std::unexpected(SessionError::provider(std::move(reply.error())));
    std::vector<std::string> reactions = reaction_lines(*reply, count);
    // Not const, because each text is moved into the result once its clip has been rendered and
    // checked.
    for (std::string& reaction : reactions) {
      auto audio = co_await speaker->render(key.voice_id, reaction);
      // One failed clip gives up the whole set, including the clips already made, so a set with
      // gaps is never stored.
      if (!audio) co_return std::unexpected(SessionError::provider(std::move(audio.error())));
      if (auto heard = check_rendered_clip(speaker->name(), *audio); !heard)
        co_return std::unexpected(SessionError::provider(std::move(heard.error())));
      rendered.push_back(RenderedStinger{event.first, std::move(reaction), std::move(*audio)});
    }
  }

  const std::string model(speaker->name());
  // The references hold because the coroutine stays suspended, with these locals in its frame,
  // until the job has finished.
  auto write = [&root, &key, &model, &rendered] {
    return write_set_manifest(root, key, model, rendered);
  };
  // Writing the files is blocking work, so it runs away from the executor that serves the session.
  auto written = co_await s.runtime.blocking->run(std::move(write));
  if (!written) {
    co_return std::unexpected(
        SessionError::message(fmt::format("writing stinger set: {}", written.error().message())));
  }
  co_return std::move(*written);
}

}  // namespace

unsigned stinger_count_per_event(std::uint8_t setting) {
  // Keeps a setting from asking for nothing or for too much: 0 becomes 1 and 9 becomes 6.
  return std::clamp<unsigned>(setting, 1, 6);
}

std::vector<std::pair<std::string, std::string>> stinger_set_events(const GamePreset& preset) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [id, def] : preset.events) {
    // A priority in the preset wins over the default for the id, so a preset can take an event out
    // of the set, or bring one in, by that field alone.
    const Priority priority = def.priority.value_or(default_priority(id));
    if (priority != Priority::high && priority != Priority::urgent) continue;
    // The description is what the prompt asks the writer to react to; an event without one gives
    // it nothing to go on. "custom" is left out even if it has a description.
    if (id == "custom" || !def.description) continue;
    out.emplace_back(id, *def.description);
  }
  return out;
}

// The count appears twice, as the request and as the exact number of lines, so that the reply can
// be read as one reaction per line.
std::string stinger_user_prompt(unsigned count, std::string_view description) {
  return fmt::format(
      "Write {} DIFFERENT instant reactions to this moment: {}\n"
      "Each reaction is 1-5 words, a gut reaction in your voice, with one delivery tag in "
      "brackets at the start. No two may share an opening word. Output exactly {} lines, one "
      "reaction per line, nothing else.",
      count, description, count);
}

asio::awaitable<void> load_rendered_set(std::shared_ptr<Session> session,
                                        std::filesystem::path root, SetKey key) {
  // A named job, not a temporary in the co_await (see render_set).
  auto job = [library = session->stingers.library, dir = stored_set_dir(root, key),
              text = set_key_text(key)] { return load_stinger_set(*library, dir, text); };
  try {
    co_await session->runtime.blocking->run(std::move(job));
  } catch (const std::exception&) {
    // A load that died leaves the library as it was; the next reload tries again.
  }
}

namespace {

// The stinger folder and the key of the current setup's set.
SessionResult<std::pair<std::filesystem::path, SetKey>> current_set(Session& session) {
  // The folder is checked first, so when both it and the speaker are missing, the missing folder
  // is what gets reported.
  auto root = stinger_root(session);
  if (!root) return std::unexpected(SessionError::message("no stinger library configured"));
  auto key = current_set_key(session);
  // No key here means that there is no usable speaker, so the error is the same one a render
  // without a speaker gives.
  if (!key) return std::unexpected(missing_speaker(session));
  return std::pair{std::move(*root), std::move(*key)};
}

}  // namespace

asio::awaitable<SessionResult<StingerRenderDone>> render_current_stinger_set(
    std::shared_ptr<Session> session, bool force) {
  auto set = current_set(*session);
  if (!set) co_return std::unexpected(std::move(set.error()));
  auto done = co_await render_stinger_set(std::move(session), std::move(set->first),
                                          std::move(set->second), force);
  co_return done;
}

asio::awaitable<SessionResult<StingerRenderDone>> render_stinger_set(
    std::shared_ptr<Session> session, std::filesystem::path root, SetKey key, bool force) {
  auto done =
      co_await render_unless_rendering(std::move(session), std::move(root), std::move(key), force);
  if (!done) co_return std::unexpected(std::move(done.error()));
  // An empty result means that another render holds the key. Whoever asked for this one expects a
  // set, so here that is an error.
  if (!*done) co_return std::unexpected(SessionError::message("that set is already rendering"));
  co_return std::move(**done);
}

asio::awaitable<SessionResult<std::optional<StingerRenderDone>>> render_unless_rendering(
    std::shared_ptr<Session> session, std::filesystem::path root, SetKey key, bool force) {
  Session& s = *session;
  if (!force) {
    // A stored manifest is enough to skip the render. The set is still loaded, because the library
    // may not hold it yet, and `true` in the result marks it as reused.
    if (auto manifest = read_set_manifest(root, key)) {
      co_await load_rendered_set(session, root, key);
      co_return StingerRenderDone{std::move(*manifest), true};
    }
  }
  // The claim must stay a named local: it is released when it is destroyed, so it has to last
  // until this coroutine ends.
  auto claim = RenderClaim::take(s, set_key_text(key));
  // Empty rather than an error, so that each caller decides what a render already under way means.
  if (!claim) co_return std::nullopt;

  auto rendered = co_await render_set(session, root, key);
  if (!rendered) {
    emit(s, activity_entry_new(ActivityKind::error,
                               fmt::format("Stinger render failed: {}", rendered.error().text())));
    co_return std::unexpected(std::move(rendered.error()));
  }
  // Loaded before the claim ends: once the set no longer shows as rendering it is there.
  co_await load_rendered_set(session, root, key);
  emit(s, activity_entry_new(
              ActivityKind::config,
              fmt::format("Rendered {} ({}) for this voice", counted(rendered->clips, "stinger"),
                          counted(rendered->events.size(), "event"))));
  co_return StingerRenderDone{std::move(*rendered), false};
}

// A render of the set already under way (the sign-in's own and the one its new speaker
// asked for) is no failure: this one leaves it to that render, which loads the set and
// reports its own outcome.
asio::awaitable<void> render_stinger_set_auto(std::shared_ptr<Session> session) {
  SessionResult<std::optional<StingerRenderDone>> done;
  if (auto set = current_set(*session)) {
    // Not forced, so a set already on disk is only loaded and no provider is called.
    done = co_await render_unless_rendering(session, std::move(set->first), std::move(set->second),
                                            false);
  } else {
    done = std::unexpected(std::move(set.error()));
  }
  if (!done) {
    emit(*session, activity_entry_new(ActivityKind::error,
                                      fmt::format("Stinger render: {}", done.error().text())));
  }
}

std::expected<void, std::error_code> delete_stinger_set_files(Session& session, const SetKey& key) {
  // The deletion gets the folder, the library and two callbacks instead of the session. The
  // callbacks hold the session by reference, so they are for use during this call only.
  StingerSetDeleteContext context{stinger_root(session), *session.stingers.library,
                                  [&session](ActivityKind kind, std::string message) {
                                    emit(session, activity_entry_new(kind, std::move(message)));
                                  },
                                  [&session] {
                                    // The flag is set before the wake, so the loop finds the
                                    // request when it runs.
                                    session.loop.flags.reload_stingers.store(true);
                                    session.loop.wake.notify();
                                  }};
  return delete_stinger_set_files(context, key);
}

std::vector<std::string> rendering_set_keys(Session& session) {
  return rendering_set_keys(session.stingers.renders);
}

void install_stinger_hooks(SessionHooks& hooks) {
  hooks.stinger_set_dir = [](const std::filesystem::path& root, const SetKey& key) {
    return stored_set_dir(root, key);
  };
  // Only a manifest that can be read counts; a folder without one is treated as no set.
  hooks.has_set_manifest = [](const std::filesystem::path& root, const SetKey& key) {
    return read_set_manifest(root, key).has_value();
  };
  // The task works out the current key itself, as a render started from the page does.
  hooks.render_stinger_set_auto = [](const std::shared_ptr<Session>& session, SetKey) {
    // The task holds its own share of the session, which therefore lives until the render ends.
    // The hook returns at once, so the main loop doesn't wait for the providers.
    spawn_session_task(session, "Stinger render", render_stinger_set_auto(session));
  };
}

}  // namespace kestrelon
