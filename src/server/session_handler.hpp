#pragma once

#include "platform/http/message.hpp"
#include "server/state.hpp"

namespace tarvex::server {

// POST /session with {"clientId"}: a new session for an open main socket.
boost::asio::awaitable<platform::http::Response> create_session(AppState state,
                                                                platform::http::Request& req);

} // namespace tarvex::server
