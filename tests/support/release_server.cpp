#include "support/release_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace tarvex::test {

namespace {

// send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a client that has gone
// into an error return instead of a SIGPIPE that would end the test process.
bool send_all(int fd, const std::string& bytes) {
    for (std::size_t off = 0; off < bytes.size();) {
        ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

std::string hex(std::size_t n) {
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%zx", n);
    return buffer;
}

} // namespace

ReleaseServer::ReleaseServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port in addr is still 0, so bind picks a free one and getsockname reads it back.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(fd_, 16) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        throw std::runtime_error("release server: cannot listen");
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { serve(); });
}

ReleaseServer::~ReleaseServer() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
        // A request waiting in respond() must be let go, or the join below would not return.
        held_ = false;
    }
    // The shutdown that follows wakes a thread blocked in accept4, which then fails and ends
    // serve().
    released_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
}

std::string ReleaseServer::origin() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

void ReleaseServer::answer(const std::string& path, ReleaseReply reply) {
    std::lock_guard lock(mutex_);
    replies_[path] = std::move(reply);
}

void ReleaseServer::hold() {
    std::lock_guard lock(mutex_);
    held_ = true;
}

void ReleaseServer::release() {
    {
        std::lock_guard lock(mutex_);
        held_ = false;
    }
    released_.notify_all();
}

std::vector<std::string> ReleaseServer::requested() const {
    std::lock_guard lock(mutex_);
    return requested_;
}

void ReleaseServer::serve() {
    for (;;) {
        int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0)
            return;
        respond(client);
        ::close(client);
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
    }
}

void ReleaseServer::respond(int client) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(client, buffer, sizeof buffer);
        if (n <= 0)
            return;
        head.append(buffer, static_cast<std::size_t>(n));
    }
    auto first = head.find(' ');
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, so this takes 2 characters from 4: "/a". A
    // query string stays part of the path.
    std::string path = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
    ReleaseReply reply;
    {
        std::unique_lock lock(mutex_);
        // Logged before the wait, so a test can see that a held request has arrived.
        requested_.push_back(path);
        released_.wait(lock, [&] { return !held_; });
        // Looked up after the wait, so an answer set while held is used. The reply is copied, as
        // the lock is gone when it is sent.
        if (auto it = replies_.find(path); it != replies_.end())
            reply = it->second;
        else
            reply = status_reply("404 Not Found", "Not Found");
    }

    std::string out = "HTTP/1.1 " + reply.status_line + "\r\nConnection: close\r\n";
    for (const auto& [name, value] : reply.headers)
        out += name + ": " + value + "\r\n";
    // announced_length wins over the real size: 100 announced for a 10-byte body leaves the client
    // 90 bytes short.
    if (reply.length == ReleaseReply::Length::announced)
        out += "Content-Length: " +
               std::to_string(reply.announced_length.value_or(reply.body.size())) + "\r\n";
    else if (reply.length == ReleaseReply::Length::chunked)
        out += "Transfer-Encoding: chunked\r\n";
    out += "\r\n";
    if (!send_all(client, out))
        return;
    // In pieces, so the client sees the body arrive over many reads.
    constexpr std::size_t piece = 16 * 1024;
    // A body of 40000 bytes goes out as 16384, 16384 and 7232.
    for (std::size_t off = 0; off < reply.body.size(); off += piece) {
        std::string part = reply.body.substr(off, piece);
        if (reply.length == ReleaseReply::Length::chunked)
            part = hex(part.size()) + "\r\n" + part + "\r\n";
        if (!send_all(client, part))
            return;
    }
    // A chunk of size zero marks the end of a chunked body.
    if (reply.length == ReleaseReply::Length::chunked)
        send_all(client, "0\r\n\r\n");
    ::shutdown(client, SHUT_WR);
    // Until the client has read everything and closed its side.
    while (::read(client, buffer, sizeof buffer) > 0) {
    }
}

} // namespace tarvex::test
