#pragma once

#include "platform/http/message.hpp"
#include "server/state.hpp"

#include <boost/asio/awaitable.hpp>

namespace tarvex::server {

// POST /{command}/{session_id}/start
boost::asio::awaitable<platform::http::Response> start_command(AppState state,
                                                               platform::http::Request& req);
// POST /resize/{session_id}
boost::asio::awaitable<platform::http::Response> resize_pty(AppState state,
                                                            platform::http::Request& req);

} // namespace tarvex::server
