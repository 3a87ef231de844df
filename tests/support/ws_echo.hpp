#pragma once

#include "support/test_certificate.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace tarvex::test {

// A local WebSocket server on 127.0.0.1 for the page's WebSocket client. Each connection
// first gets a text with what its upgrade request carried:
//   {"protocol": offered sub-protocols, "header": the X-Test header, "path": target}
// then every message back with its own type. The text "close" makes it close with 4000
// "bye", "vanish" drops the connection without a close, "ping" sends a ping "p" and then
// the text "pinged". An upgrade to "/refuse" is answered 403. A plain GET of "/page" gets a
// small HTML page titled "elsewhere", so over TLS it stands in for a foreign https site.
class WsEcho {
  public:
    // Over TLS with this certificate, as wss://localhost.
    using Tls = TestCertificate;
    WsEcho();
    explicit WsEcho(Tls tls);
    ~WsEcho();
    WsEcho(const WsEcho&) = delete;

    std::uint16_t port() const;
    // ws://127.0.0.1:{port}{path}, or wss://localhost:{port}{path} over TLS
    std::string url(const std::string& path = "/") const;
    // TCP connections accepted so far.
    int connections() const;
    // Those still open.
    int open_connections() const;

    struct State;

  private:
    void start();
    std::shared_ptr<State> state_;
};

} // namespace tarvex::test
