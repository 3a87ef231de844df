#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::test {

// A local WebSocket server on 127.0.0.1 for the page's WebSocket client. Each connection
// first gets a text with what its upgrade request carried:
//   {"protocol": offered sub-protocols, "header": the X-Test header, "path": target}
// then every message back with its own type. The text "close" makes it close with 4000
// "bye", "vanish" drops the connection without a close, "ping" sends a ping "p" and then
// the text "pinged". An upgrade to "/refuse" is answered 403.
class WsEcho {
  public:
    WsEcho();
    ~WsEcho();
    WsEcho(const WsEcho&) = delete;

    std::uint16_t port() const;
    // ws://127.0.0.1:{port}{path}
    std::string url(const std::string& path = "/") const;
    // TCP connections accepted so far.
    int connections() const;
    // Those still open.
    int open_connections() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace tarvex::test
