#pragma once

#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tarvex::platform::http {

// Framed: binary messages framed by the sender, whole unmasked frames back to back, so that a
// burst of them is handed over in one piece and goes out unchanged.
enum class WsMessageKind { Text, Binary, Framed, Ping, Pong, Close };

// One message to send. The data (payload, or the close reason) must stay until the send
// has completed.
struct WsOutgoing {
    WsMessageKind kind = WsMessageKind::Binary;
    std::string_view data;
    std::optional<std::uint16_t> close_code; // a close without one carries no payload
};

struct WsIncoming {
    bool text = false; // otherwise binary
    std::string data;
};

// One accepted server-side WebSocket. Copies share the connection. Every operation must
// run on executor() (a single-threaded one): one read and one write may be outstanding at a
// time.
class WebSocket {
  public:
    struct Impl;
    explicit WebSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

    boost::asio::any_io_executor executor() const;

    // The next text or binary message. Pings and pongs are answered or skipped inside.
    // The error is the reason the read ended (a close from the peer among them).
    boost::asio::awaitable<Result<WsIncoming>> read();

    // Sends the messages in order, each its own WebSocket message; the text and binary ones
    // go out together, with one system call, up to the next control message. Stops at the
    // first that cannot be sent: the socket failed, or a close has been sent or received.
    boost::asio::awaitable<Status> send(std::span<const WsOutgoing> messages);

    boost::asio::awaitable<Status> send_text(std::string_view data);
    boost::asio::awaitable<Status> send_binary(std::string_view data);
    boost::asio::awaitable<Status> ping(std::string_view payload);
    boost::asio::awaitable<Status> pong(std::string_view payload);
    // Without a code the close frame carries no payload.
    boost::asio::awaitable<Status> close(std::optional<std::uint16_t> code,
                                         std::string_view reason);

  private:
    boost::asio::awaitable<Status> send_one(WsOutgoing message);

    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex::platform::http
