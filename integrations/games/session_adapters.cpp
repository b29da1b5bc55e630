/*
 * Connects the game adapters to a live session. Adapter threads report through a sink that reaches
 * the session by weak pointer, while the main loop starts and stops them through a hook that
 * compares the settings with the registry. Feeds have no thread: their status is built from the
 * counters that posts leave in the session, and it is laid over the list after the registry or the
 * loader has produced it.
 */
#include "integrations/games/session_adapters.hpp"

#include <fmt/format.h>

#include "integrations/games/gsi_compare.hpp"
#include "integrations/games/lol_adapter.hpp"

namespace kestrelon {

namespace {

class SessionSink final : public AdapterSink {
 public:
  explicit SessionSink(std::weak_ptr<Session> session) : session_(std::move(session)) {}

  std::expected<void, std::string> push_moment(std::string_view event_id,
                                               std::optional<std::string> context) override {
    // The locked share keeps the session alive until the push has returned.
    const std::shared_ptr<Session> session = session_.lock();
    if (!session) return std::unexpected(std::string("the session has ended"));
    auto pushed = push_event(*session, TriggerSource::game_adapter, event_id, std::move(context),
                             std::nullopt);
    if (!pushed) return std::unexpected(pushed.error().text());
    return {};
  }

  void emit(ActivityKind kind, std::string message) override {
    if (const std::shared_ptr<Session> session = session_.lock()) {
      kestrelon::emit(*session, activity_entry_new(kind, std::move(message)));
    }
  }

 private:
  std::weak_ptr<Session> session_;
};

// A game-state feed runs nothing: its status is what the posts have brought.
void fill_feed_status(AdapterInfo& info, const GsiState& s) {
  AdapterStatusSnapshot snapshot;
  snapshot.id = info.id;
  snapshot.running = info.enabled;
  // Before the first post file stays empty, where formatting two missing names would give " on ".
  if (s.last_post_ms) {
    snapshot.file = fmt::format("{} on {}", s.player.value_or(""), s.second.value_or(""));
  }
  snapshot.lines_seen = s.posts;
  snapshot.events_fired = s.moments;
  snapshot.last_event = s.last_event;
  info.status = std::move(snapshot);
}

// The kinds of the game-state definitions: "gsi_" and the feed's game.
constexpr std::string_view kFeedKindPrefix = "gsi_";
// The prefix is cut off by length alone below, so a kind without it would give a wrong game name;
// this stops the build instead.
static_assert(kKindGsiCs2.starts_with(kFeedKindPrefix) &&
              kKindGsiDota2.starts_with(kFeedKindPrefix));

}  // namespace

std::shared_ptr<AdapterSink> session_adapter_sink(const std::shared_ptr<Session>& session) {
  return std::make_shared<SessionSink>(session);
}

std::vector<GameFeed> game_feeds() {
  // The game is what follows the prefix: "gsi_cs2" gives "cs2", the same key that
  // list_adapters_status derives from a definition's kind.
  return {
      GameFeed{std::string(kKindGsiCs2.substr(kFeedKindPrefix.size())), "cs2-gsi", "GSI",
               parse_cs2_state},
      GameFeed{std::string(kKindGsiDota2.substr(kFeedKindPrefix.size())), "dota2-gsi", "Dota 2 GSI",
               parse_dota2_state},
  };
}

void sync_adapters(Session& session, AdapterRegistry& registry) {
  // The lambda returns a copy, so the registry works without the settings being held.
  const auto enabled = session.settings.read([](const SessionSettings& s) { return s.adapters; });
  registry.sync(session.content.roots, enabled, session_adapter_sink(session.shared_from_this()));
}

std::vector<AdapterInfo> list_adapters_status(Session& session, AdapterRegistry* registry) {
  const auto enabled = session.settings.read([](const SessionSettings& s) { return s.adapters; });
  std::vector<AdapterInfo> list =
      registry != nullptr ? registry->list(session.content.roots, enabled)
                          : load_adapters_with_status(session.content.roots, enabled, {});
  for (AdapterInfo& info : list) {
    if (!info.kind.starts_with(kFeedKindPrefix)) continue;
    // A prefixed kind that has no feed yields no state and keeps the status it came with.
    if (auto state =
            gsi_status(session, std::string_view(info.kind).substr(kFeedKindPrefix.size())))
      fill_feed_status(info, *state);
  }
  return list;
}

std::shared_ptr<AdapterRegistry> install_game_adapters(SessionHooks& hooks,
                                                       AdapterRegistryOptions options) {
  auto registry = std::make_shared<AdapterRegistry>(std::move(options));
  registry->add_kind(std::string(kKindLolLive), lol_adapter_kind(LolOptions{}));
  // The closure owns a share of the registry, so the registry lives as long as these hooks do,
  // even if the caller drops the returned pointer.
  hooks.sync_adapters = [registry](Session& session) { sync_adapters(session, *registry); };
  for (GameFeed& feed : game_feeds())
    hooks.game_feeds.push_back(std::move(feed));
  return registry;
}

}  // namespace kestrelon
