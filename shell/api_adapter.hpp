// The local API's view of the live session: each ApiSession call maps onto one of the
// session's own operations, so the routes and the rest of the program act on the
// session the same way.
//
// Thread-safe, as the session is. The device lists are read from the audio back end on
// the calling connection task; they take no session lock.
#pragma once

#include <memory>

#include "api/api_session.hpp"

namespace kestrelon {

class Session;
class DeviceBackend;

// `devices` is the audio back end that GET /devices lists (the system's when null); it
// must outlive the returned object.
std::shared_ptr<ApiSession> make_api_session(std::shared_ptr<Session> session,
                                             DeviceBackend* devices = nullptr);

}  // namespace kestrelon
