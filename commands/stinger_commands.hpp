// The stinger-set commands of the page: list the sets on disk with the current setup's
// key and the renders under way, delete one set, and render (or reuse) the set of the
// current setup. Listing and deleting run on the main thread; rendering is a task.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "commands/command.hpp"
#include "core/json_record.hpp"
#include "core/stinger_set.hpp"

namespace kestrelon::commands {

// The reply of list_stinger_sets.
struct StingerSetList {
  std::vector<SetManifest> sets;
  // The set key text of the current setup.
  std::optional<std::string> current;
  std::vector<std::string> rendering;
  // The stinger folder as display text; empty without one.
  std::string root;
};

// The sets under the stinger folder (newest first), the current key, the renders under
// way and the folder.
Reply list_stinger_sets(AppState& state, const Args& args);
// `key` (a set key): removes the set's folder, drops it from the library, reports it and
// asks the main loop to reload. A key with an empty, "." or ".." part, or whose folder
// does not lie under the stinger folder, is refused before anything is removed.
Reply delete_stinger_set(AppState& state, const Args& args);
// `force` (bool): the current setup's set, rendered anew unless it is on disk and not
// forced. Replies the set's manifest.
boost::asio::awaitable<Reply> render_stingers(std::shared_ptr<AppState> state, Args args);

}  // namespace kestrelon::commands

namespace kestrelon {
template <>
struct json::Record<commands::StingerSetList> {
  static constexpr std::string_view name = "StingerSetList";
  static constexpr auto fields =
      std::tuple{json::required("sets", &commands::StingerSetList::sets),
                 json::optional("current", &commands::StingerSetList::current),
                 json::required("rendering", &commands::StingerSetList::rendering),
                 json::required("root", &commands::StingerSetList::root)};
};
}  // namespace kestrelon
