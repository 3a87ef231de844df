// Bytes as WebSocket frames from the page into a session's socket, after the real opening
// handshake with the secret. The frames' keystrokes reach the session's queue; the socket
// closes once the page's side has ended, whatever came before.

#include "support.hpp"

namespace {

const std::string opening = "GET /ws/session/" + tarvex::fuzz::session_id +
                            " HTTP/1.1\r\n"
                            "Host: 127.0.0.1\r\n"
                            "Upgrade: websocket\r\n"
                            "Connection: Upgrade\r\n"
                            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                            "Sec-WebSocket-Version: 13\r\n"
                            "Sec-WebSocket-Protocol: " +
                            tarvex::fuzz::secret + "\r\n\r\n";

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& fixture = tarvex::fuzz::fixture();
    const std::uint16_t port = tarvex::fuzz::loopback_server();
    std::string bytes = opening;
    bytes.append(reinterpret_cast<const char*>(data), size);
    const std::string reply = tarvex::fuzz::exchange(port, bytes);
    if (!reply.starts_with("HTTP/1.1 101 "))
        tarvex::fuzz::finding("the session's socket did not open: " + reply.substr(0, 200));
    fixture.wait_for_sockets_gone();
    std::size_t keystrokes = 0;
    while (auto input = fixture.input_rx.try_recv())
        keystrokes += input->size();
    if (keystrokes > size)
        tarvex::fuzz::finding("more keystrokes arrived than bytes were sent");
    fixture.settle();
    return 0;
}
