// The streaming download against a loopback server that answers with canned bytes, so the
// test controls every header, length and redirect.
#include "platform/download.hpp"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

namespace tarvex::platform {
namespace {

// Answers each request with the raw bytes registered for its path.
class CannedServer {
  public:
    CannedServer() {
        fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
        listen(fd_, 16);
        socklen_t len = sizeof addr;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~CannedServer() {
        stopping_ = true;
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }

    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port_) + path;
    }
    void answer(const std::string& path, std::string bytes) {
        std::lock_guard lock(mutex_);
        answers_[path] = std::move(bytes);
    }
    std::vector<std::string> requested() const {
        std::lock_guard lock(mutex_);
        return requested_;
    }

  private:
    void serve() {
        while (!stopping_) {
            int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0)
                return;
            std::string head;
            char buf[1024];
            while (head.find("\r\n\r\n") == std::string::npos) {
                ssize_t n = read(client, buf, sizeof buf);
                if (n <= 0)
                    break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            auto first = head.find(' ');
            auto path = head.substr(first + 1, head.find(' ', first + 1) - first - 1);
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                requested_.push_back(path);
                reply = answers_.count(path)
                            ? answers_[path]
                            : "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
            }
            for (std::size_t off = 0; off < reply.size();) {
                ssize_t n = write(client, reply.data() + off, reply.size() - off);
                if (n <= 0)
                    break;
                off += static_cast<std::size_t>(n);
            }
            close(client);
        }
    }

    int fd_ = -1;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_ = false;
    mutable std::mutex mutex_;
    std::map<std::string, std::string> answers_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

struct Seen {
    std::vector<DownloadHead> heads;
    std::string body;
    std::size_t chunks = 0;
};

DownloadOutcome fetch(const std::string& url, Seen& seen, DownloadRequest request = {}) {
    request.url = url;
    request.on_head = [&](const DownloadHead& h) -> DownloadStop {
        seen.heads.push_back(h);
        return std::nullopt;
    };
    request.on_chunk = [&](std::span<const char> c) -> DownloadStop {
        seen.body.append(c.data(), c.size());
        ++seen.chunks;
        return std::nullopt;
    };
    return download(request);
}

DownloadRequest redirecting(std::string protocols, long max = 10) {
    DownloadRequest r;
    r.redirect_protocols = std::move(protocols);
    r.max_redirects = max;
    return r;
}

TEST(Download, BodyArrivesWithTheHeadFirst) {
    CannedServer server;
    std::string body(300000, 'x');
    for (std::size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i % 251);
    server.answer("/sized", "HTTP/1.1 200 OK\r\nContent-Length: 300000\r\n\r\n" + body);
    server.answer("/unsized", "HTTP/1.1 200 Fine Thanks\r\nConnection: close\r\n\r\n" + body);
    server.answer("/chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                              "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n");
    server.answer("/empty", "HTTP/1.1 204 No Content\r\n\r\n");

    struct Case {
        std::string path;
        long status;
        std::string reason;
        std::optional<std::uint64_t> length;
        std::string body;
    };
    const std::vector<Case> cases = {
        {"/sized", 200, "OK", 300000, body},
        {"/unsized", 200, "Fine Thanks", std::nullopt, body},
        {"/chunked", 200, "OK", std::nullopt, "hello world"},
        {"/empty", 204, "No Content", 0, ""}, // no body is a known length of 0
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        Seen seen;
        auto outcome = fetch(server.url(c.path), seen);
        EXPECT_TRUE(outcome.ok()) << outcome.transport_error;
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, c.status);
        EXPECT_EQ(seen.heads[0].reason, c.reason);
        EXPECT_EQ(seen.heads[0].content_length, c.length);
        EXPECT_EQ(seen.heads[0].final_url, server.url(c.path));
        EXPECT_EQ(seen.body, c.body);
    }
}

TEST(Download, RedirectsAreFollowedOnlyWhereAllowed) {
    CannedServer server;
    server.answer("/final", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
    server.answer("/hop", "HTTP/1.1 302 Found\r\nLocation: " + server.url("/final") +
                              "\r\nContent-Length: 5\r\n\r\nmoved");
    server.answer("/loop", "HTTP/1.1 302 Found\r\nLocation: /loop\r\nContent-Length: 0\r\n\r\n");
    server.answer("/bare302", "HTTP/1.1 302 Found\r\nContent-Length: 4\r\n\r\nbody");

    {
        // By default a redirect may lead to https only.
        Seen seen;
        auto outcome = fetch(server.url("/hop"), seen);
        EXPECT_FALSE(outcome.ok());
        EXPECT_FALSE(outcome.head_seen);
        EXPECT_FALSE(outcome.transport_error.empty());
        EXPECT_EQ(server.requested(), std::vector<std::string>{"/hop"});
    }
    {
        Seen seen;
        auto outcome = fetch(server.url("/hop"), seen, redirecting("http,https"));
        EXPECT_TRUE(outcome.ok()) << outcome.transport_error;
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, 200);
        EXPECT_EQ(seen.heads[0].final_url, server.url("/final"));
        EXPECT_EQ(seen.body, "ok"); // the redirect's own body is not part of it
    }
    {
        Seen seen;
        auto outcome = fetch(server.url("/loop"), seen, redirecting("http", 3));
        EXPECT_FALSE(outcome.head_seen);
        EXPECT_NE(outcome.transport_error.find("redirect"), std::string::npos)
            << outcome.transport_error;
    }
    {
        // A redirect status with nowhere to go is the final answer.
        Seen seen;
        auto outcome = fetch(server.url("/bare302"), seen);
        EXPECT_TRUE(outcome.ok());
        ASSERT_EQ(seen.heads.size(), 1u);
        EXPECT_EQ(seen.heads[0].status, 302);
    }
}

TEST(Download, CallbacksStopTheTransferWithTheirText) {
    CannedServer server;
    server.answer("/big",
                  "HTTP/1.1 200 OK\r\nContent-Length: 1000000\r\n\r\n" + std::string(1000000, 'b'));
    server.answer("/missing", "HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\nnot here!");

    DownloadRequest refuse_status;
    refuse_status.url = server.url("/missing");
    std::size_t chunks = 0;
    refuse_status.on_head = [](const DownloadHead& h) -> DownloadStop {
        if (h.status != 200)
            return "HTTP " + status_text(h.status);
        return std::nullopt;
    };
    refuse_status.on_chunk = [&](std::span<const char>) -> DownloadStop {
        ++chunks;
        return std::nullopt;
    };
    auto refused = download(refuse_status);
    EXPECT_TRUE(refused.head_seen);
    EXPECT_EQ(refused.callback_error, "HTTP 404 Not Found");
    EXPECT_EQ(chunks, 0u);

    DownloadRequest stop_early;
    stop_early.url = server.url("/big");
    std::size_t received = 0;
    stop_early.on_chunk = [&](std::span<const char> c) -> DownloadStop {
        received += c.size();
        return std::string("disk full");
    };
    auto stopped = download(stop_early);
    EXPECT_EQ(stopped.callback_error, "disk full");
    EXPECT_GT(received, 0u);
    EXPECT_LT(received, 1000000u);
}

TEST(Download, TransportFailuresBeforeAndDuringTheBody) {
    CannedServer server;
    server.answer("/short", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly a part");

    Seen seen;
    auto cut = fetch(server.url("/short"), seen);
    EXPECT_TRUE(cut.head_seen);
    EXPECT_FALSE(cut.transport_error.empty());
    EXPECT_EQ(seen.body, "only a part");

    // Nothing listens on the server's port once it is gone.
    std::string gone_url;
    {
        CannedServer gone;
        gone_url = gone.url("/x");
    }
    Seen nothing;
    auto refused = fetch(gone_url, nothing);
    EXPECT_FALSE(refused.head_seen);
    EXPECT_FALSE(refused.transport_error.empty());

    Seen bad;
    auto unsupported = fetch("ftp://127.0.0.1/file", bad);
    EXPECT_FALSE(unsupported.head_seen);
    EXPECT_FALSE(unsupported.transport_error.empty());
}

TEST(Download, StatusTexts) {
    EXPECT_EQ(status_text(404), "404 Not Found");
    EXPECT_EQ(status_text(500), "500 Internal Server Error");
    EXPECT_EQ(status_text(299), "299");
}

} // namespace
} // namespace tarvex::platform
