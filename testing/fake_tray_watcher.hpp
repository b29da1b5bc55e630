// A stand-in for the desktop's tray host on a session bus: it owns the
// status-notifier watcher's name, records the items that register with it, and reads
// and clicks an item's menu over the menu protocol, as a panel would, without pixels.
//
// Runs its bus connection on a thread of its own, so a program whose loop runs on the
// caller's main thread answers while the caller waits. Every member may be called from
// any one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kestrelon::testing {

class FakeTrayWatcher {
 public:
  struct Item {
    std::string bus_name;
    std::string object_path;
  };
  struct MenuEntry {
    std::int32_t id = 0;
    std::string label;
    bool enabled = true;
    bool visible = true;
  };

  // `host`: whether the watcher says that a host shows its items (a watcher may run
  // without one).
  static std::expected<std::unique_ptr<FakeTrayWatcher>, std::string> start(
      const std::string& bus_address, bool host = true);
  ~FakeTrayWatcher();
  FakeTrayWatcher(const FakeTrayWatcher&) = delete;
  FakeTrayWatcher& operator=(const FakeTrayWatcher&) = delete;

  // The first item that registered, waiting for it up to the limit.
  std::optional<Item> wait_item(std::chrono::milliseconds limit);
  // A text property of the item ("Id", "Title", "IconName", "Status").
  std::expected<std::string, std::string> item_text(const Item& item, const std::string& name);
  // The entries of the item's top menu, in order.
  std::expected<std::vector<MenuEntry>, std::string> menu(const Item& item);
  // Clicks an entry of the item's menu.
  std::expected<void, std::string> click(const Item& item, std::int32_t id);

  struct State;

 private:
  FakeTrayWatcher() = default;
  std::shared_ptr<State> state_;
};

}  // namespace kestrelon::testing
