#pragma once

// Internal to the HTTP layer: the one place where the connection hands a Beast stream over
// to the WebSocket code.

#include "platform/http/message.hpp"
#include "platform/http/websocket.hpp"

#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <optional>
#include <vector>

namespace tarvex::platform::http::detail {

// Completes the handshake on an upgrade request; nullopt when it fails.
boost::asio::awaitable<std::optional<WebSocket>>
accept_websocket_stream(boost::beast::tcp_stream stream,
                        boost::beast::http::request<boost::beast::http::string_body> req,
                        std::vector<Header> response_headers, std::size_t message_limit);

} // namespace tarvex::platform::http::detail
