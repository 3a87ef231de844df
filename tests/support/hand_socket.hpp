#pragma once
// A server's WebSocket spoken by hand over a plain socket, so that the test decides when the
// page reads and sees every frame exactly as the server framed it.
#include "support/loopback.hpp"
#include "support/test_server.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace tarvex::test {

constexpr int opcode_continuation = 0x0, opcode_text = 0x1, opcode_binary = 0x2, opcode_close = 0x8,
              opcode_ping = 0x9, opcode_pong = 0xa;

struct HandSocket {
    int fd = -1;
    // Why the last frame() failed, for the test's message.
    std::string error;

    HandSocket() = default;
    HandSocket(HandSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    HandSocket& operator=(HandSocket&& o) noexcept {
        std::swap(fd, o.fd);
        return *this;
    }
    ~HandSocket() {
        if (fd >= 0)
            ::close(fd);
    }

    bool read_exact(char* out, std::size_t n) {
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) != 1)
                return false;
            ssize_t got = ::read(fd, out, n);
            if (got <= 0)
                return false;
            out += got;
            n -= static_cast<std::size_t>(got);
        }
        return true;
    }

    // One frame from the server: opcode and payload. Nullopt when none comes, or when the
    // frame is not one whole unmasked frame as a server must send (then `error` says why).
    std::optional<std::pair<int, std::string>> frame() {
        error.clear();
        unsigned char head[2];
        if (!read_exact(reinterpret_cast<char*>(head), 2)) {
            error = "no frame";
            return std::nullopt;
        }
        if ((head[0] & 0xf0) != 0x80 || (head[1] & 0x80) != 0) {
            error = "bad frame header " + std::to_string(head[0]) + " " + std::to_string(head[1]);
            return std::nullopt;
        }
        std::uint64_t len = head[1] & 0x7f;
        const int extra = len == 126 ? 2 : len == 127 ? 8 : 0;
        if (extra) {
            unsigned char ext[8];
            if (!read_exact(reinterpret_cast<char*>(ext), extra)) {
                error = "cut off in the length";
                return std::nullopt;
            }
            len = 0;
            for (int i = 0; i < extra; ++i)
                len = len << 8 | ext[i];
        }
        if (len > 256u * 1024 * 1024) {
            error = "absurd length " + std::to_string(len);
            return std::nullopt;
        }
        std::string payload(len, '\0');
        if (!read_exact(payload.data(), len)) {
            error = "cut off in the payload";
            return std::nullopt;
        }
        return std::pair{head[0] & 0x0f, std::move(payload)};
    }

    // One frame, masked as a client must; `fin` false leaves the message open for more.
    static std::string client_frame(int opcode, const std::string& payload, bool fin = true) {
        std::string f;
        f.push_back(static_cast<char>((fin ? 0x80 : 0) | opcode));
        if (payload.size() < 126) {
            f.push_back(static_cast<char>(0x80 | payload.size()));
        } else {
            f.push_back(static_cast<char>(0x80 | 126));
            f.push_back(static_cast<char>(payload.size() >> 8));
            f.push_back(static_cast<char>(payload.size() & 0xff));
        }
        const unsigned char mask[4] = {0x12, 0x34, 0x56, 0x78};
        f.append(reinterpret_cast<const char*>(mask), 4);
        for (std::size_t i = 0; i < payload.size(); ++i)
            f.push_back(static_cast<char>(payload[i] ^ mask[i % 4]));
        return f;
    }

    bool write_bytes(const std::string& bytes) {
        for (std::size_t done = 0; done < bytes.size();) {
            ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (n <= 0)
                return false;
            done += static_cast<std::size_t>(n);
        }
        return true;
    }

    // Sends one whole frame.
    bool send_frame(int opcode, const std::string& payload) {
        return write_bytes(client_frame(opcode, payload));
    }

    // True once the server has closed the connection and sent nothing more.
    bool ends_without_more_bytes() {
        char c;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 10000) != 1)
            return false;
        return ::read(fd, &c, 1) == 0;
    }
};

inline HandSocket open_hand_socket(std::uint16_t port, const std::string& target) {
    // The socket keeps the kernel's own buffer sizes: a receive buffer below one loopback
    // segment lets the sender's window reopen only by its slow zero-window probes.
    HandSocket s;
    s.fd = connect_to(port);
    EXPECT_GE(s.fd, 0);
    const std::string upgrade = "GET " + target +
                                " HTTP/1.1\r\nHost: localhost\r\nUpgrade: websocket\r\n"
                                "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n"
                                "Sec-WebSocket-Protocol: " +
                                test_secret + "\r\n\r\n";
    EXPECT_EQ(::write(s.fd, upgrade.data(), upgrade.size()), static_cast<ssize_t>(upgrade.size()));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos && s.read_exact(&c, 1))
        head += c;
    EXPECT_EQ(head.rfind("HTTP/1.1 101", 0), 0u) << head;
    return s;
}

// The session socket of a session, by hand.
inline HandSocket open_hand_session_socket(std::uint16_t port, const std::string& session) {
    return open_hand_socket(port, "/ws/session/" + session);
}

} // namespace tarvex::test
