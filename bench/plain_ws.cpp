// A blocking HTTP and WebSocket client for loopback, cheap enough that it measures the
// server, not itself.

#include "plain_ws.hpp"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace bench {

namespace {

// Loops because send may take only part of the data; p and n advance past what went out. True
// means the kernel took every byte, not that the peer read them, and n of 0 gives true without a
// call.
bool send_all(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        // MSG_NOSIGNAL makes a connection closed by the peer show up as an error here instead of a
        // SIGPIPE that would end the process.
        ssize_t k = ::send(fd, p, n, MSG_NOSIGNAL);
        if (k < 0 && errno == EINTR)
            continue;
        if (k <= 0)
            return false;
        p += k;
        n -= static_cast<std::size_t>(k);
    }
    return true;
}

// Reads more bytes into the buffer; false at the end of the stream or on error.
bool fill(WsConn& c) {
    // With nothing unread, both offsets go back to the start for free, which spares most of the
    // moves below.
    if (c.begin == c.end)
        c.begin = c.end = 0;
    // Keep the free tail large so that one recv takes in many messages.
    if (c.begin > 0 && c.buf.size() - c.end < c.buf.size() / 4) {
        // Unread bytes slide to the front once less than a quarter of the buffer is free, 16 KiB
        // of 64 KiB. This and the resize below invalidate pointers and views into buf, so callers
        // must take them afresh after each fill.
        std::memmove(c.buf.data(), c.buf.data() + c.begin, c.end - c.begin);
        c.end -= c.begin;
        c.begin = 0;
    }
    // Still full after the move means one unfinished message fills the whole buffer, so it
    // doubles. This also keeps the size given to recv above zero, so that a result of 0 can only
    // mean the end of the stream.
    if (c.end == c.buf.size())
        c.buf.resize(c.buf.size() * 2);
    ssize_t n;
    do
        n = ::recv(c.fd, c.buf.data() + c.end, c.buf.size() - c.end, 0);
    while (n < 0 && errno == EINTR);
    if (n <= 0)
        return false;
    c.end += static_cast<std::size_t>(n);
    return true;
}

// The header fields of one frame. The other fields can be relied on only when complete is set,
// which needs the whole payload in the buffer and not just the header.
struct FrameHead {
    bool complete = false;
    bool fin = false;
    int opcode = 0;
    std::size_t header = 0;
    std::size_t length = 0;
};

FrameHead parse_head(const unsigned char* p, std::size_t avail) {
    FrameHead h;
    if (avail < 2)
        return h;
    h.fin = p[0] & 0x80;
    h.opcode = p[0] & 0x0f;
    h.length = p[1] & 0x7f;
    h.header = 2;
    // Length codes 126 and 127 say that the real length follows in 2 or 8 bytes, high byte first:
    // 126, 0x01, 0x2c is 1 * 256 + 44 = 300 bytes after a 4-byte header.
    if (h.length == 126) {
        h.header = 4;
        if (avail < 4)
            return h;
        h.length = (std::size_t(p[2]) << 8) | p[3];
    } else if (h.length == 127) {
        h.header = 10;
        if (avail < 10)
            return h;
        h.length = 0;
        for (int i = 2; i < 10; ++i)
            h.length = (h.length << 8) | p[i];
    }
    if (p[1] & 0x80) // servers never mask; skip a key if one came anyway
        h.header += 4;
    h.complete = avail >= h.header + h.length;
    return h;
}

} // namespace

WsConn::~WsConn() {
    if (fd >= 0)
        ::close(fd);
}

// The hints leave the address family open, so IPv4 and IPv6 addresses are both tried. The caller
// owns the returned descriptor.
int connect_localhost(std::uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (getaddrinfo("localhost", std::to_string(port).c_str(), &hints, &list) != 0)
        return -1;
    int fd = -1;
    for (addrinfo* a = list; a; a = a->ai_next) {
        fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0)
            continue;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0)
            break;
        ::close(fd);
        // Reset so that a failure on the last address returns -1 and not a closed descriptor.
        fd = -1;
    }
    freeaddrinfo(list);
    if (fd >= 0) {
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        timeval limit{30, 0};
        // When the time-out expires recv fails, so fill returns false and ws_next reports opcode
        // -1 instead of hanging.
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    }
    return fd;
}

HttpAnswer http_post(std::uint16_t port, const std::string& target, const std::string& secret,
                     const std::string& json) {
    HttpAnswer out;
    int fd = connect_localhost(port);
    if (fd < 0)
        return out;
    std::string req =
        "POST " + target + " HTTP/1.1\r\nhost: localhost\r\nauthorization: " + secret +
        "\r\ncontent-type: application/json\r\ncontent-length: " + std::to_string(json.size()) +
        "\r\nconnection: close\r\n\r\n" + json;
    if (send_all(fd, req.data(), req.size())) {
        std::string in;
        char chunk[4096];
        ssize_t n;
        // The request asks for "connection: close", so the end of the stream marks the end of the
        // answer and no length header has to be read.
        while ((n = ::recv(fd, chunk, sizeof chunk, 0)) > 0)
            in.append(chunk, static_cast<std::size_t>(n));
        // The status digits start at offset 9: "HTTP/1.1 204" is 12 characters and gives 204.
        // Anything else leaves the status at 0.
        if (in.size() >= 12 && in.compare(0, 9, "HTTP/1.1 ") == 0)
            out.status = std::atoi(in.c_str() + 9);
        if (auto end = in.find("\r\n\r\n"); end != std::string::npos)
            out.body = in.substr(end + 4);
    }
    ::close(fd);
    return out;
}

// Expects an unused WsConn, since fd is overwritten and the answer is searched for from the start
// of buf. On failure an open socket stays in c.fd for the destructor to close.
bool ws_open(WsConn& c, std::uint16_t port, const std::string& target,
             const std::string& protocol) {
    c.fd = connect_localhost(port);
    if (c.fd < 0)
        return false;
    // The server's accept value is not checked: loopback, and the 101 is what matters here.
    std::string req = "GET " + target +
                      " HTTP/1.1\r\nhost: localhost\r\nupgrade: websocket\r\nconnection: "
                      "Upgrade\r\nsec-websocket-key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                      "sec-websocket-version: 13\r\n";
    if (!protocol.empty())
        req += "sec-websocket-protocol: " + protocol + "\r\n";
    req += "\r\n";
    if (!send_all(c.fd, req.data(), req.size()))
        return false;
    for (;;) {
        std::string_view have(c.buf.data(), c.end);
        if (auto pos = have.find("\r\n\r\n"); pos != std::string_view::npos) {
            // The first frames may have arrived together with the headers; begin points at them so
            // that ws_next finds them.
            c.begin = pos + 4;
            return have.substr(0, 12) == "HTTP/1.1 101";
        }
        if (!fill(c))
            return false;
    }
}

bool ws_send(WsConn& c, int opcode, std::string_view data) {
    std::string f;
    // 14 is the largest header: 2 bytes, 8 of extended length and 4 of mask key.
    f.reserve(data.size() + 14);
    // 0x80 marks the final frame, so each call sends one whole, unfragmented message.
    f.push_back(static_cast<char>(0x80 | opcode));
    const std::size_t n = data.size();
    if (n < 126) {
        f.push_back(static_cast<char>(0x80 | n));
    } else if (n < 65536) {
        f.push_back(static_cast<char>(0x80 | 126));
        f.push_back(static_cast<char>(n >> 8));
        f.push_back(static_cast<char>(n & 0xff));
    } else {
        f.push_back(static_cast<char>(0x80 | 127));
        for (int i = 7; i >= 0; --i)
            f.push_back(static_cast<char>((std::uint64_t(n) >> (8 * i)) & 0xff));
    }
    const char key[4] = {0x37, 0x7a, 0x21, 0x3d};
    f.append(key, 4);
    for (std::size_t i = 0; i < n; ++i)
        f.push_back(static_cast<char>(data[i] ^ key[i % 4]));
    return send_all(c.fd, f.data(), f.size());
}

WsMessage ws_next(WsConn& c) {
    int first_opcode = -1; // set while a fragmented message is being joined
    c.joined.clear();
    for (;;) {
        // Computed anew on each pass, because fill may have moved or reallocated the buffer.
        auto* p = reinterpret_cast<const unsigned char*>(c.buf.data() + c.begin);
        FrameHead h = parse_head(p, c.end - c.begin);
        if (!h.complete) {
            if (!fill(c))
                return {};
            continue;
        }
        std::string_view payload(c.buf.data() + c.begin + h.header, h.length);
        // The frame is consumed before it is returned, but its bytes stay in place until the next
        // fill, which keeps the payload view usable.
        c.begin += h.header + h.length;
        // Pings and pongs are dealt with before any joining, so one that comes between two
        // fragments leaves the joined text alone.
        if (h.opcode == op_ping) {
            std::string copy(payload);
            if (!ws_send(c, 10, copy))
                return {};
            continue;
        }
        if (h.opcode == 10)
            continue;
        // An unfragmented message is returned as a view into buf, without a copy; only fragments
        // go through joined.
        if (h.opcode != op_continuation && h.fin && first_opcode < 0)
            return {h.opcode, payload};
        // The first fragment carries the type and later ones carry opcode 0: text "He" without
        // fin, then a continuation "llo" with fin, returns opcode 1 and "Hello".
        if (h.opcode != op_continuation)
            first_opcode = h.opcode;
        c.joined.append(payload);
        if (h.fin)
            return {first_opcode, c.joined};
    }
}

void ws_drop(WsConn& c) {
    if (c.fd < 0)
        return;
    ws_send(c, op_close, {});
    ::close(c.fd);
    // Keeps the destructor from closing the descriptor again and makes a second ws_drop do
    // nothing.
    c.fd = -1;
}

} // namespace bench
