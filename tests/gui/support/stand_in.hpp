#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tarvex::test {

// A local HTTP server standing in for the dashboard and for foreign sites. The same
// server is one origin as "localhost" and another as "127.0.0.1".
class StandIn {
  public:
    // On a free port, or on the given one (throws when it is taken).
    explicit StandIn(std::uint16_t port = 0);
    ~StandIn();
    StandIn(const StandIn&) = delete;

    std::uint16_t port() const;
    // http://localhost:{port}{path}
    std::string url(const std::string& path = "/") const;
    // http://127.0.0.1:{port}{path}: another origin on the same server
    std::string foreign_url(const std::string& path = "/") const;

    void page(const std::string& path, std::string body, std::string content_type = "text/html",
              std::vector<std::pair<std::string, std::string>> headers = {});
    // A 302 to another address.
    void redirect(const std::string& path, const std::string& location);
    // Requests for the path wait until it is released.
    void hold(const std::string& path);
    void release(const std::string& path);
    int hits(const std::string& path) const;

    struct State;

  private:
    std::shared_ptr<State> state_;
};

} // namespace tarvex::test
