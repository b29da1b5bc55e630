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
void fill_feed_status(AdapterInfo& info, Guarded<GsiState>& state) {
  state.with([&](const GsiState& s) {
    AdapterStatusSnapshot snapshot;
    snapshot.id = info.id;
    snapshot.running = info.enabled;
    if (s.last_post_ms) {
      snapshot.file = fmt::format("{} on {}", s.player.value_or(""), s.second.value_or(""));
    }
    snapshot.lines_seen = s.posts;
    snapshot.events_fired = s.moments;
    snapshot.last_event = s.last_event;
    info.status = std::move(snapshot);
  });
}

}  // namespace

std::shared_ptr<AdapterSink> session_adapter_sink(const std::shared_ptr<Session>& session) {
  return std::make_shared<SessionSink>(session);
}

void sync_adapters(Session& session) {
  const std::shared_ptr<AdapterRegistry>& registry = session.hooks.adapter_registry;
  if (!registry) return;
  const auto enabled = session.settings.read([](const SessionSettings& s) { return s.adapters; });
  registry->sync(session.content_roots, enabled, session_adapter_sink(session.shared_from_this()));
}

std::vector<AdapterInfo> list_adapters_status(Session& session) {
  const auto enabled = session.settings.read([](const SessionSettings& s) { return s.adapters; });
  std::vector<AdapterInfo> list;
  if (const auto& registry = session.hooks.adapter_registry) {
    list = registry->list(session.content_roots, enabled);
  } else {
    list = load_adapters_with_status(session.content_roots, enabled, {});
  }
  for (AdapterInfo& info : list) {
    if (info.kind == kKindGsiCs2) fill_feed_status(info, session.gsi_cs2);
    if (info.kind == kKindGsiDota2) fill_feed_status(info, session.gsi_dota2);
  }
  return list;
}

void install_game_adapters(SessionHooks& hooks, AdapterRegistryOptions options) {
  hooks.adapter_registry = std::make_shared<AdapterRegistry>(std::move(options));
  hooks.adapter_registry->add_kind(std::string(kKindLolLive), lol_adapter_kind(LolOptions{}));
  hooks.sync_adapters = [](Session& session) { sync_adapters(session); };
  hooks.parse_cs2_state = parse_cs2_state;
  hooks.parse_dota2_state = parse_dota2_state;
}

}  // namespace kestrelon
