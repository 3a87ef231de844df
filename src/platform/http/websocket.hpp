#pragma once

#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::platform::http {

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

    // Each returns false when the write failed.
    boost::asio::awaitable<bool> send_text(std::string_view data);
    boost::asio::awaitable<bool> send_binary(std::string_view data);
    boost::asio::awaitable<bool> ping(std::string_view payload);
    boost::asio::awaitable<bool> pong(std::string_view payload);
    // Without a code the close frame carries no payload.
    boost::asio::awaitable<bool> close(std::optional<std::uint16_t> code, std::string_view reason);

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex::platform::http
