#pragma once

#include "platform/http/message.hpp"
#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform::http {

// A request head that could not be read as one.
struct BadHead {
    bool too_large = false; // over header_limit; otherwise malformed
    // Its request line as far as it arrived (empty lines before it left out).
    std::string request_line;
};

struct ServeOptions {
    std::size_t body_limit = 2 * 1024 * 1024;
    // The request line and every header together.
    std::uint32_t header_limit = 256 * 1024;
    // From the start of waiting for a request's head (also between keep-alive requests) to
    // its end.
    std::chrono::milliseconds head_timeout = std::chrono::seconds(30);
    std::size_t websocket_message_limit = 64 * 1024 * 1024;
    // For a listener that waits for one browser request rather than a page's session (the
    // OAuth redirect):
    // Connections open at once; one more is answered 503 and closed. 0: no limit.
    std::size_t connection_limit = 0;
    // Answers a head that cannot be read (malformed, or over header_limit), instead of a
    // plain 400 or the 431.
    std::function<Response(const BadHead&)> on_bad_head;
    // Asked for each accepted connection before anything is read from it, with our end and
    // the peer's: an answer refuses the connection with it, nullopt takes it. A connection
    // whose ends cannot be read is dropped.
    std::function<std::optional<Response>(const boost::asio::ip::tcp::endpoint& local,
                                          const boost::asio::ip::tcp::endpoint& peer)>
        screen;
};

// Resolves host and binds a listening socket to the first resolved address that takes it.
Result<boost::asio::ip::tcp::acceptor> bind_listener(boost::asio::any_io_executor ex,
                                                     const std::string& host, std::uint16_t port);

// Listening sockets on port of every loopback address a client may take "localhost" for:
// 127.0.0.1 and ::1. Clients resolve the name to both whatever /etc/hosts says (GLib, and so
// the web view, answers it with ::1 first by itself), so a server on one of them alone could
// share its port with another program on the other, which would then catch those clients.
// ::1 is left out only where the system has no IPv6: the socket cannot be made
// (EAFNOSUPPORT) or loopback has no ::1 (EADDRNOTAVAIL); then no client can reach ::1 and
// nothing can listen there. Any other failure on either address fails the whole bind (those
// already bound are closed): the port is free only when it is free on both. Port 0 takes the
// system's choice on 127.0.0.1 and the same port on ::1.
Result<std::vector<boost::asio::ip::tcp::acceptor>> bind_loopback(boost::asio::any_io_executor ex,
                                                                  std::uint16_t port);

// Accepts connections until the listener fails for good; each connection runs on its own
// with keep-alive on the listener's executor, which must be single-threaded (as the runtime
// is): a connection's tasks share its socket without a strand. Closing the listener ends
// serving: connections waiting for a head close at once, the others after their answer. A
// handler's "Connection: close" ends its connection after the answer. The result is always
// a failure: the error that ended serving.
boost::asio::awaitable<Status> serve(boost::asio::ip::tcp::acceptor& listener, Handler handler,
                                     ServeOptions options = {});

// The same on several listeners at once, one accept loop each, with one handler and one count
// of open connections. When one listener fails for good the others are closed too, and the
// result is that first failure, once every loop has ended.
boost::asio::awaitable<Status> serve(std::vector<boost::asio::ip::tcp::acceptor>& listeners,
                                     Handler handler, ServeOptions options = {});

} // namespace tarvex::platform::http
