// The page's updater operations on the program's runtime: each call runs as a task there
// and answers the page when it ends; a download's progress goes to the page as the event
// kUpdateProgressEvent. No window here: the operations are plain functions that the shell
// calls.
//
// Thread safety: update_operations may be called from any thread; the operations it
// returns run their work on the executor and answer through the bridge's responders.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "desktop/bridge.hpp"

namespace kestrelon {
class Updater;
}

namespace kestrelon::desktop {

UpdateOperations update_operations(boost::asio::any_io_executor executor,
                                   std::shared_ptr<Updater> updater, EmitEvent emit);

}  // namespace kestrelon::desktop
