#pragma once

#include "support/http_client.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tarvex::test {

struct WsEvent {
    enum class Kind { Text, Binary, Closed };
    Kind kind = Kind::Text;
    std::string data;    // the message, or for Closed the close reason / error text
    int close_code = -1; // for Closed: the peer's close code, 1005 for none, -1 for an error
    std::chrono::steady_clock::time_point at;
};

// A WebSocket client on its own thread. Everything received is queued as it arrives, so a
// test can wait for the next message with a time-out, or check that none came.
class WsClient {
  public:
    struct Impl;

    // Upgrades a GET to target. On refusal returns null and fills `refusal` with the answer.
    static std::unique_ptr<WsClient> connect(std::uint16_t port, const std::string& target,
                                             const std::vector<std::string>& protocols,
                                             HttpReply* refusal = nullptr,
                                             const Headers& headers = {});
    ~WsClient();

    // The sub-protocol the server selected in its 101 answer.
    std::string selected_protocol() const;
    std::chrono::steady_clock::time_point connected_at() const;

    std::optional<WsEvent> next(std::chrono::milliseconds limit = std::chrono::seconds(10));
    bool send_text(const std::string& data);
    bool send_binary(const std::string& data);
    // Starts the closing handshake and waits for it.
    bool close();

    explicit WsClient(std::unique_ptr<Impl> impl);

  private:
    std::unique_ptr<Impl> impl_;
};

} // namespace tarvex::test
