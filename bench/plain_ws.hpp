#pragma once

// A blocking, single-threaded HTTP and WebSocket client for loopback: cheap enough that
// the benchmark measures the server, not itself.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace bench {

// A TCP connection to localhost:port (each address localhost resolves to, in order), with
// TCP_NODELAY and a 30 s receive time-out; -1 on failure.
int connect_localhost(std::uint16_t port);

struct HttpAnswer {
    int status = 0; // 0: no answer
    std::string body;
};

// One POST with a JSON body on a fresh connection that closes after the answer.
HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& secret,
                     const std::string& json);

// One client-side WebSocket. Messages are read in place from one growing buffer.
struct WsConn {
    explicit WsConn(std::size_t buffer_bytes = 64 * 1024) : buf(buffer_bytes) {}
    ~WsConn();
    WsConn(const WsConn&) = delete;
    WsConn& operator=(const WsConn&) = delete;

    int fd = -1;
    std::vector<char> buf;
    std::size_t begin = 0, end = 0;
    std::string joined; // a fragmented message put together
};

enum Opcode { op_continuation = 0, op_text = 1, op_binary = 2, op_close = 8, op_ping = 9 };

struct WsMessage {
    int opcode = -1;          // -1: the connection ended or failed
    std::string_view payload; // valid until the next call on the connection
};

// Connects and upgrades; an empty protocol offers none.
bool ws_open(WsConn& c, std::uint16_t port, const std::string& target, const std::string& protocol);
// A masked frame, as every client frame must be.
bool ws_send(WsConn& c, int opcode, std::string_view data);
// The next text, binary or close message; pings are answered on the way.
WsMessage ws_next(WsConn& c);
// Sends a close frame and drops the connection without waiting for the answer.
void ws_drop(WsConn& c);

} // namespace bench
