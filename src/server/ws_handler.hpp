#pragma once

#include "platform/http/message.hpp"
#include "platform/http/websocket.hpp"
#include "server/state.hpp"

#include <string_view>

namespace tarvex::server {

// GET /ws: the page's main socket.
boost::asio::awaitable<platform::http::Response> main_ws(platform::http::Request& req,
                                                         AppState state);
boost::asio::awaitable<void> handle_main_socket(platform::http::WebSocket ws, AppState state);

// GET /ws/session/{session_id}: terminal output out, keystrokes in.
boost::asio::awaitable<platform::http::Response> session_ws(platform::http::Request& req,
                                                            AppState state);
boost::asio::awaitable<void> handle_session_socket(platform::http::WebSocket ws,
                                                   std::string session_id, AppState state);

// Whether a text on the main socket asks the application to quit: the whole text is one
// JSON object whose "key" member is the string "terminate".
bool is_terminate(std::string_view text);

// The opening message of a main socket.
std::string opened_message(const std::string& client_id, platform::UtcTime started_at);

} // namespace tarvex::server
