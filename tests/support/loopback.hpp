#pragma once
// Plain sockets on a loopback address (127.0.0.1 unless another is named, such as "::1"), for
// tests that speak to a peer by hand or play one.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <string>

namespace tarvex::test {

// The socket address of a numeric IPv4 or IPv6 address and a port; its length.
inline socklen_t socket_address(const char* address, std::uint16_t port, sockaddr_storage& out) {
    out = {};
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        return sizeof *v6;
    }
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (inet_pton(AF_INET, address, &v4->sin_addr) != 1)
        ADD_FAILURE() << "not a numeric address: " << address;
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    return sizeof *v4;
}

// A listening socket on that address alone (the system's choice of port for 0), closed at
// the end.
struct HeldPort {
    int fd = -1;
    std::uint16_t port = 0;

    explicit HeldPort(std::uint16_t wanted = 0, const char* address = "127.0.0.1") {
        sockaddr_storage addr;
        socklen_t len = socket_address(address, wanted, addr);
        fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int on = 1;
        // A listener still blocks the port for everyone; only TIME_WAIT leftovers of earlier
        // connections on it are passed over.
        if (fd >= 0)
            ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
            ::listen(fd, 16) != 0 ||
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
            ADD_FAILURE() << "cannot hold a port on " << address;
        port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                                : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    }
    HeldPort(const HeldPort&) = delete;
    ~HeldPort() { close(); }
    void close() {
        if (fd >= 0)
            ::close(fd);
        fd = -1;
    }
};

// A connected socket to address:port, or -1 when the connection is refused.
inline int connect_to(std::uint16_t port, const char* address = "127.0.0.1") {
    sockaddr_storage addr;
    socklen_t len = socket_address(address, port, addr);
    int fd = ::socket(addr.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

// Everything the peer at address:port sends back for `request`, until it closes the connection
// (or 10 s pass); empty when the connection is refused.
inline std::string exchange_at(const char* address, std::uint16_t port,
                               const std::string& request) {
    int fd = connect_to(port, address);
    if (fd < 0)
        return {};
    std::string reply;
    if (::write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        while (::poll(&p, 1, 10000) == 1) {
            ssize_t n = ::read(fd, buf, sizeof buf);
            if (n <= 0)
                break;
            reply.append(buf, static_cast<std::size_t>(n));
        }
    }
    ::close(fd);
    return reply;
}

} // namespace tarvex::test
