#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tarvex::test {

// One answer of the release server, written byte for byte as HTTP/1.1.
struct ReleaseReply {
    enum class Length {
        announced, // Content-Length
        chunked,   // Transfer-Encoding: chunked
        none,      // neither: the body ends when the connection closes
    };
    std::string status_line = "200 OK";
    std::string body;
    Length length = Length::announced;
    // A Content-Length other than the body's own (a body cut short).
    std::optional<std::size_t> announced_length;
    std::vector<std::pair<std::string, std::string>> headers;
};

inline ReleaseReply ok_reply(std::string body,
                             ReleaseReply::Length length = ReleaseReply::Length::announced) {
    ReleaseReply reply;
    reply.body = std::move(body);
    reply.length = length;
    return reply;
}
inline ReleaseReply status_reply(std::string status_line, std::string body = {}) {
    ReleaseReply reply;
    reply.status_line = std::move(status_line);
    reply.body = std::move(body);
    return reply;
}
inline ReleaseReply redirect_reply(std::string location) {
    ReleaseReply reply = status_reply("302 Found");
    reply.headers.emplace_back("Location", std::move(location));
    return reply;
}

// A plain HTTP server on 127.0.0.1 standing in for the CLI release server: one connection at
// a time, each answered and closed; unknown paths get 404.
class ReleaseServer {
  public:
    ReleaseServer();
    ~ReleaseServer();
    ReleaseServer(const ReleaseServer&) = delete;

    std::string origin() const; // http://127.0.0.1:{port}
    void answer(const std::string& path, ReleaseReply reply);
    // While held, a request waits before its answer.
    void hold();
    void release();
    std::vector<std::string> requested() const;

  private:
    void serve();
    void respond(int client);

    int fd_ = -1;
    std::uint16_t port_ = 0;
    mutable std::mutex mutex_;
    std::condition_variable released_;
    bool held_ = false, stopping_ = false;
    std::map<std::string, ReleaseReply> replies_;
    std::vector<std::string> requested_;
    std::thread thread_;
};

} // namespace tarvex::test
