#pragma once
// A local stand-in for the release server and the update endpoint: HTTP/1.1 on 127.0.0.1,
// plain or over TLS, with the answer per path under the test's control, including bodies
// without a length, chunked, a length larger than what is sent, and bodies sent in several
// pieces.
#include "support/test_certificate.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

class CannedServer {
  public:
    enum class Length { Announced, None, Overstated, Chunked };
    struct Answer {
        int status = 200;
        std::string reason = "OK";
        std::string body = {};
        Length length = Length::Announced;
        std::size_t pieces = 1; // written one after another, each flushed on its own
        // A Content-Type among them replaces the default application/octet-stream.
        std::vector<std::pair<std::string, std::string>> headers = {};
    };

    CannedServer();
    // Over TLS with this certificate, which must name IP:127.0.0.1.
    explicit CannedServer(const TestCertificate& tls);
    ~CannedServer();
    CannedServer(const CannedServer&) = delete;

    // http://127.0.0.1:{port}{path}, or https:// over TLS
    std::string url(const std::string& path) const;
    std::string origin() const { return url(""); }
    void answer(const std::string& path, Answer answer);
    // Requests for the path wait until it is released.
    void hold(const std::string& path);
    void release(const std::string& path);
    int hits(const std::string& path) const;
    // Every requested path, in order of arrival.
    std::vector<std::string> requested() const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace tarvex::test
