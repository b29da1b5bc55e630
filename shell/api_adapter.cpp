/*
 * Puts a live session behind the ApiSession interface. Each call forwards to a session operation
 * or snapshot, then turns the result into what the routes send: JSON values, settings text or an
 * error string. The event stream takes a second path: opening a feed serializes the recent entries
 * at once and wraps the log's receiver, which is then awaited for one later entry at a time. The
 * adapter shares ownership of the session but only borrows the device back end.
 */
#include "shell/api_adapter.hpp"

#include <utility>

#include "audio/devices.hpp"
#include "core/activity.hpp"
#include "core/json_record.hpp"
#include "core/status.hpp"
#include "session/session.hpp"
#include "shell/catalog.hpp"

namespace kestrelon {

namespace {

class ActivityLogFeed final : public ActivityFeed {
 public:
  explicit ActivityLogFeed(ActivityLog::Receiver receiver) : receiver_(std::move(receiver)) {}

  boost::asio::awaitable<FeedItem> next() override {
    auto got = co_await receiver_.recv();
    using K = ActivityLog::Channel::Received::Kind;
    // A lagged item carries the number of missed entries and no text, and does not end the feed.
    // The two kinds that break out of the switch share the closed item below it.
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
    // The namespace qualifier is required: inside the class the bare name finds this member, which
    // hides the free function.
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
    // Uses the settings text writer instead of json::to_value, so the form differs from
    // update_config's reply: a chattiness of 0.6 reads 0.6 here and 0.6000000238418579 there.
    return write_settings_json(settings_snapshot(*session_), false);
  }

  ConfigUpdate update_config(std::string_view body) override {
    auto record = read_config_body(body);
    // A body that cannot be read stops here, before the session is touched; a readable one that
    // the session refuses gets the other error kind.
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

  bool has_game(std::string_view game) override { return session_->games.find(game) != nullptr; }

  std::uint64_t handle_game_state(std::string_view game, const json::Value& document) override {
    return kestrelon::handle_game_state(*session_, game, document);
  }

  OpenedFeed open_feed(std::size_t count, const boost::asio::any_io_executor& ex) override {
    ActivityLog::Opened opened = open_activity(*session_, count, ex);
    OpenedFeed out;
    for (const ActivityEntry& entry : opened.recent)
      out.replay.push_back(serialize_activity_entry(entry));
    // The receiver moves into the feed, so later entries come only through next().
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

}  // namespace kestrelon
