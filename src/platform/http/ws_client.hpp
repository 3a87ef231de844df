#pragma once

#include "platform/http/message.hpp"
#include "platform/result.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ssl/context.hpp>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::platform::http {

// Where a WebSocket client connects: a ws:// or wss:// address taken apart.
struct WsTarget {
    bool tls = false;
    std::string host; // a name or an address literal (IPv6 without brackets)
    std::string port;
    std::string path = "/"; // with its query
};

struct WsClientOptions {
    std::vector<Header> headers;        // set on the upgrade request
    std::vector<std::string> protocols; // offered sub-protocols, in order
    // A larger incoming message ends the connection rather than the memory.
    std::size_t message_limit = 64 * 1024 * 1024;
    // For the TCP connect and the TLS handshake; the upgrade has its own.
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
};

// A frame either way.
struct WsFrame {
    enum class Kind { Text, Binary, Ping, Pong, Close } kind = Kind::Text;
    std::string data;       // the payload; a close frame's reason
    std::uint16_t code = 0; // a close frame's code; 0 for a close frame without payload
};

// Trusts the system's certificates (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR can point elsewhere), and the peer must prove itself.
boost::asio::ssl::context system_trust_tls_context();

// One client connection. Copies share it. Every operation runs on the executor it was made
// with, which must be single-threaded: the read loop and the write loop share the socket.
class WsClient {
  public:
    struct Impl;
    // `tls` serves wss targets and must outlive the connection; ws targets need none.
    WsClient(boost::asio::any_io_executor executor, boost::asio::ssl::context* tls);

    // Resolves, connects, does the TLS handshake with the server name checked, and upgrades.
    // The error is "WebSocket connection failed: …", or "WebSocket upgrade refused: HTTP 403
    // Forbidden" when the server answers without switching.
    boost::asio::awaitable<Status> connect(WsTarget target, WsClientOptions options);

    // Hands over every frame the peer sends (text, binary, ping, pong) in order until the
    // connection ends, then fails what is still queued. The result is the peer's close frame,
    // when one came (also when our own close was what read it).
    boost::asio::awaitable<std::optional<WsFrame>> read_all(std::function<void(WsFrame)> on_frame);

    // Queues a frame for the write loop; `done` hears whether it went out. Once a close was
    // queued, or the connection ended, it fails at once with "WebSocket connection is closed".
    void send(WsFrame frame, std::function<void(Status)> done);

    // Ends the connection now, also one still connecting, and fails what is queued.
    void cancel();

  private:
    std::shared_ptr<Impl> impl_;
};

} // namespace tarvex::platform::http
