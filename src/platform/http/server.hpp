#pragma once

#include "platform/http/message.hpp"
#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace tarvex::platform::http {

struct ServeOptions {
    std::size_t body_limit = 2 * 1024 * 1024;
    // The request line and every header together.
    std::uint32_t header_limit = 256 * 1024;
    // From the start of waiting for a request's head (also between keep-alive requests) to
    // its end.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
    std::size_t websocket_message_limit = 64 * 1024 * 1024;
};

// Resolves host and binds a listening socket to the first resolved address that takes it.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::any_io_executor ex,
                                                     const std::string& host, std::uint16_t port);

// Accepts connections until the listener fails for good; each connection runs on its own
// with keep-alive on the listener's executor, which must be single-threaded (as the runtime
// is): a connection's tasks share its socket without a strand. The result is the error that
// ended serving.
boost::asio::awaitable<std::string> serve(boost::asio::ip::tcp::acceptor& listener, Handler handler,
                                          ServeOptions options = {});

} // namespace tarvex::platform::http
