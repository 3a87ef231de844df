#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace tarvex::test {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct HttpReply {
    unsigned status = 0; // 0: no answer (connection failed or closed first)
    Headers headers;
    std::string body;
    // First value of a header, compared without regard to case; empty when absent.
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

// One request on a fresh connection to localhost:port; gives up after 10 s.
HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers = {}, const std::string& body = {});

// Writes the bytes as they are and returns everything the server sends until it closes
// the connection or `limit` passes.
std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit = std::chrono::seconds(5));

} // namespace tarvex::test
