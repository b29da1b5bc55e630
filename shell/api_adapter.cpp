#include "shell/api_adapter.hpp"

#include <utility>

#include "audio/devices.hpp"
#include "core/activity.hpp"
#include "core/content.hpp"
#include "core/enums.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"
#include "session/session.hpp"

namespace kestrelon {

namespace {

constexpr std::string_view kContentNotice =
    "Game names are trademarks of their respective owners. Kestrelon is not affiliated with, "
    "endorsed by, or sponsored by any game publisher.";

template <std::size_t N>
json::Array labelled_options(const std::array<std::string_view, N>& ids,
                             const std::array<std::string_view, N>& labels) {
  json::Array out;
  out.reserve(N);
  for (std::size_t i = 0; i < N; ++i) {
    json::Object o;
    o.set("id", ids[i]);
    o.set("label", labels[i]);
    out.emplace_back(std::move(o));
  }
  return out;
}

json::Array device_list(const AudioResult<std::vector<AudioDeviceInfo>>& listed) {
  json::Array out;
  if (!listed) return out;
  out.reserve(listed->size());
  for (const AudioDeviceInfo& d : *listed)
    out.push_back(json::to_value(d));
  return out;
}

class ActivityLogFeed final : public ActivityFeed {
 public:
  explicit ActivityLogFeed(ActivityLog::Receiver receiver) : receiver_(std::move(receiver)) {}

  boost::asio::awaitable<FeedItem> next() override {
    auto got = co_await receiver_.recv();
    using K = ActivityLog::Channel::Received::Kind;
    switch (got.kind) {
      case K::value:
        co_return FeedItem{FeedItem::Kind::entry, serialize_activity_entry(*got.value)};
      case K::lagged:
        co_return FeedItem{FeedItem::Kind::lagged, {}, got.missed};
      case K::closed:
      case K::empty:
        break;
    }
    co_return FeedItem{FeedItem::Kind::closed, {}};
  }

 private:
  ActivityLog::Receiver receiver_;
};

class SessionApi final : public ApiSession {
 public:
  SessionApi(std::shared_ptr<Session> session, DeviceBackend* devices)
      : session_(std::move(session)), devices_(devices) {}

  std::expected<void, std::string> push_event(TriggerSource source, std::string event,
                                              std::optional<std::string> context,
                                              std::optional<Priority> priority) override {
    auto pushed = kestrelon::push_event(*session_, source, event, std::move(context), priority);
    if (!pushed) return std::unexpected(format_session_error(pushed.error()));
    return {};
  }

  std::expected<bool, std::string> handle_heard_text(std::string text) override {
    auto heard = kestrelon::handle_heard_text(*session_, text);
    if (!heard) return std::unexpected(format_session_error(heard.error()));
    return *heard;
  }

  void mute_for(std::uint64_t seconds) override { kestrelon::mute_for(*session_, seconds); }
  void unmute() override { kestrelon::unmute(*session_); }

  json::Value status() override { return json::to_value(status_snapshot(*session_)); }

  std::string config_text() override {
    return write_settings_json(settings_snapshot(*session_), false);
  }

  ConfigUpdate update_config(std::string_view body) override {
    auto record = read_config_body(body);
    if (!record) return ConfigUpdate{ConfigUpdate::Kind::data_error, record.error().text(), {}};
    if (auto updated = update_settings(*session_, std::move(*record)); !updated) {
      return ConfigUpdate{
          ConfigUpdate::Kind::session_error, format_session_error(updated.error()), {}};
    }
    // What is stored now, which a concurrent update may already have replaced.
    return ConfigUpdate{ConfigUpdate::Kind::ok, {}, json::to_value(settings_snapshot(*session_))};
  }

  json::Value content() override {
    // One content set for the whole reply: a reload in between must not mix two.
    const ContentSnapshot content = content_snapshot(*session_);
    return content_reply(*content);
  }

  json::Value devices() override {
    return devices_reply(devices_ != nullptr ? *devices_ : system_audio_backend());
  }

  std::uint64_t handle_gsi(GsiGame game, const json::Value& document) override {
    return game == GsiGame::cs2 ? handle_cs2_gsi(*session_, document)
                                : handle_dota2_gsi(*session_, document);
  }

  OpenedFeed open_feed(std::size_t count, const boost::asio::any_io_executor& ex) override {
    ActivityLog::Opened opened = open_activity(*session_, count, ex);
    OpenedFeed out;
    for (const ActivityEntry& entry : opened.recent)
      out.replay.push_back(serialize_activity_entry(entry));
    out.feed = std::make_unique<ActivityLogFeed>(std::move(opened.receiver));
    return out;
  }

 private:
  std::shared_ptr<Session> session_;
  DeviceBackend* devices_;
};

}  // namespace

std::shared_ptr<ApiSession> make_api_session(std::shared_ptr<Session> session,
                                             DeviceBackend* devices) {
  return std::make_shared<SessionApi>(std::move(session), devices);
}

json::Value content_reply(const ContentSet& content) {
  json::Array personas;
  personas.reserve(content.personas.size());
  for (const auto& [id, persona] : content.personas) {
    json::Object o;
    o.set("family_safe", persona.family_safe);
    o.set("id", id);
    o.set("name", persona.name);
    o.set("tagline", persona.tagline);
    personas.emplace_back(std::move(o));
  }
  json::Array presets;
  presets.reserve(content.presets.size());
  for (const auto& [id, preset] : content.presets) {
    json::Object o;
    o.set("description", preset.description);
    o.set("events", event_defs_value(preset.events));
    o.set("id", id);
    o.set("name", preset.name);
    presets.emplace_back(std::move(o));
  }
  json::Object reply;
  reply.set("notice", kContentNotice);
  reply.set("personas", std::move(personas));
  reply.set("presets", std::move(presets));
  reply.set("situations", labelled_options(kSituationNames, kSituationLabels));
  reply.set("vibes", labelled_options(kVibeNames, kVibeLabels));
  return json::Value(std::move(reply));
}

json::Value devices_reply(DeviceBackend& backend) {
  json::Object reply;
  json::Array output = device_list(list_output_devices(backend));
  json::Array input = device_list(list_input_devices(backend));
  reply.set("input", std::move(input));
  reply.set("output", std::move(output));
  return json::Value(std::move(reply));
}

}  // namespace kestrelon
