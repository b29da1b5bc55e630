// The session behind the API's fuzz targets: it accepts every call, answers empty
// records and serves an event feed from a broadcast the target may emit into.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "api/api_session.hpp"
#include "core/broadcast.hpp"
#include "core/json.hpp"

namespace kestrelon::fuzzing {

// Gives every call a fixed, immediate answer, so a target's input exercises the routes and not a
// real session. The only state is the public broadcast: open_feed subscribes a new receiver to it
// and wraps that in a Feed, and what a target emits afterwards comes out of the feed's next(). No
// game-state document or event is kept, so one call cannot change another's reply.
class QuietSession final : public ApiSession {
 public:
  std::expected<void, std::string> push_event(TriggerSource, std::string,
                                              std::optional<std::string>,
                                              std::optional<Priority>) override {
    return {};
  }
  std::expected<bool, std::string> handle_heard_text(std::string) override { return true; }
  void mute_for(std::uint64_t) override {}
  void unmute() override {}
  json::Value status() override { return json::Object{}; }
  std::string config_text() override { return "{}"; }
  ConfigUpdate update_config(std::string_view) override { return {}; }
  json::Value content() override { return json::Object{}; }
  json::Value devices() override { return json::Object{}; }
  // Only two names are known, so input can reach both the known-game and the unknown-game answer.
  bool has_game(std::string_view game) override { return game == "cs2" || game == "dota2"; }
  std::uint64_t handle_game_state(std::string_view, const json::Value&) override { return 1; }
  OpenedFeed open_feed(std::size_t, const boost::asio::any_io_executor& ex) override {
    struct Feed final : ActivityFeed {
      explicit Feed(Broadcast<std::string>::Receiver r) : rx(std::move(r)) {}
      boost::asio::awaitable<FeedItem> next() override {
        auto got = co_await rx.recv();
        // Every outcome other than a value ends the feed, so this feed never reports a gap as
        // such.
        if (got.kind == Broadcast<std::string>::Received::Kind::value)
          co_return FeedItem{FeedItem::Kind::entry, std::move(*got.value)};
        co_return FeedItem{FeedItem::Kind::closed, {}};
      }
      Broadcast<std::string>::Receiver rx;
    };
    // The replay is one fixed entry whatever count was asked for.
    return OpenedFeed{{"{\"id\":\"a\"}"}, std::make_unique<Feed>(broadcast.subscribe(ex))};
  }
  Broadcast<std::string> broadcast{256};
};

}  // namespace kestrelon::fuzzing
