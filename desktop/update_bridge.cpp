/*
 * Adapts the updater's two coroutines to the callbacks the page calls. An operation spawns its
 * coroutine on the executor without waiting for the outcome, and the completion handler answers
 * once, testing the exception first because the result holds nothing useful after a throw. Both
 * closures share ownership of the updater, which keeps it alive while the operations exist.
 */
#include "desktop/update_bridge.hpp"

#include <exception>
#include <utility>

#include <boost/asio/co_spawn.hpp>

#include "desktop/app_config.hpp"
#include "shell/updates/updater.hpp"

namespace kestrelon::desktop {

namespace asio = boost::asio;

UpdateOperations update_operations(asio::any_io_executor executor, std::shared_ptr<Updater> updater,
                                   EmitEvent emit) {
  UpdateOperations ops;
  ops.check = [executor, updater](std::chrono::milliseconds timeout, Respond respond) {
    asio::co_spawn(executor, check_for_update(updater, timeout),
                   [respond](std::exception_ptr e, UpdateCheckResult found) {
                     if (e) return respond(std::unexpected(std::string("the update check failed")));
                     if (!found) return respond(std::unexpected(found.error()));
                     // A check that worked but found no update is still a success: it answers with
                     // a default JSON value.
                     respond(*found ? found_update_value(**found) : json::Value());
                   });
  };
  ops.install = [executor, updater, emit](std::string version, Respond respond) {
    // Holds its own copy of emit, as progress arrives after this call may have returned.
    UpdateProgressFn progress = [emit](const UpdateProgress& p) {
      emit(kUpdateProgressEvent, update_progress_value(p));
    };
    asio::co_spawn(executor, install_update(updater, std::move(version), std::move(progress)),
                   [respond](std::exception_ptr e, std::expected<void, std::string> done) {
                     if (e) return respond(std::unexpected(std::string("the update failed")));
                     if (!done) return respond(std::unexpected(done.error()));
                     respond(json::Value());
                   });
  };
  return ops;
}

}  // namespace kestrelon::desktop
