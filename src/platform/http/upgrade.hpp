#pragma once

#include "platform/http/message.hpp"

#include <optional>

namespace tarvex::platform::http {

inline constexpr std::size_t websocket_message_limit = 64 * 1024 * 1024;

// The standard refusal when the request is not a valid WebSocket upgrade.
std::optional<Response> check_websocket_upgrade(const Request& req);

// A 101 answer that selects the sub-protocol and hands the socket to the handler.
Response accept_websocket(std::string subprotocol, WebSocketHandler handler);

} // namespace tarvex::platform::http
