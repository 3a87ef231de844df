#pragma once

#include "platform/http/message.hpp"
#include "server/state.hpp"

#include <string>

namespace tarvex::server {

// The server's routes behind the cross-origin policy (outermost) and the authentication
// layer, all bound to the state. dashboard_origin is the one https origin allowed besides
// the development origin.
platform::http::Handler build_router(AppState state, const std::string& dashboard_origin);

} // namespace tarvex::server
