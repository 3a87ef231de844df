// The server's start: on both loopback addresses of localhost, or not at all.
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "server/mod.hpp"
#include "support/eventually.hpp"
#include "support/loopback.hpp"
#include "support/ws_client.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvex::test {
namespace {

const std::string secret = "Abcdefghijklmnopqrstuvwxyz012345";

auto start_on(std::uint16_t port) {
    return server::start(shell::AppHandle([](int) {}), secret, port, "https://app.tarvex.dev");
}

// Another program holding the port on one loopback address only: the start must not serve
// the other one alone, and leaves nothing listening there.
TEST(ServerStart, APortTakenOnEitherLoopbackAddressIsReportedAndStartReturns) {
    struct Case {
        const char* taken;
        const char* other;
    };
    for (const Case c : {Case{"127.0.0.1", "::1"}, Case{"::1", "127.0.0.1"}}) {
        SCOPED_TRACE(c.taken);
        HeldPort held(0, c.taken);
        const auto port = held.port;

        testing::internal::CaptureStderr();
        auto done = boost::asio::co_spawn(platform::runtime_executor(), start_on(port),
                                          boost::asio::use_future);
        ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("Failed to bind to port " + std::to_string(port) +
                           ": Address already in use\n"),
                  std::string::npos)
            << err;
        int fd = connect_to(port, c.other);
        EXPECT_EQ(fd, -1) << "something listens on " << c.other;
        if (fd >= 0)
            ::close(fd);
    }
}

// A session made over each address for a main socket opened over the other: one set of routes
// and one state behind both.
TEST(ServerStart, ServesTheSameRoutesAndStateOnBothLoopbackAddresses) {
    std::uint16_t port = 0;
    {
        // A port free on both addresses, let go again for the start to take.
        auto probe = platform::http::bind_loopback(platform::runtime_executor(), 0);
        ASSERT_TRUE(probe) << probe.error();
        ASSERT_EQ(probe->size(), 2u) << "this machine has no ::1";
        port = (*probe)[0].local_endpoint().port();
    }
    boost::asio::co_spawn(platform::runtime_executor(), start_on(port), boost::asio::detached);
    for (const char* address : {"127.0.0.1", "::1"})
        ASSERT_TRUE(eventually([&] {
            int fd = connect_to(port, address);
            if (fd >= 0)
                ::close(fd);
            return fd >= 0;
        })) << address;

    auto main = WsClient::connect(port, "/ws", {secret});
    ASSERT_TRUE(main);
    auto opened = main->next();
    ASSERT_TRUE(opened);
    const std::string client_id = nlohmann::json::parse(opened->data)["data"]["clientId"];
    const std::string body = nlohmann::json{{"clientId", client_id}}.dump();
    for (const char* address : {"127.0.0.1", "::1"}) {
        SCOPED_TRACE(address);
        auto reply =
            exchange_at(address, port,
                        "POST /session HTTP/1.1\r\nHost: localhost\r\nAuthorization: " + secret +
                            "\r\nContent-Type: application/json\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
        ASSERT_TRUE(reply.starts_with("HTTP/1.1 200 ")) << reply;
        auto json = nlohmann::json::parse(reply.substr(reply.find("\r\n\r\n") + 4));
        EXPECT_TRUE(json.contains("sessionId")) << reply;
        // Without the secret, the same refusal on either.
        auto refused = exchange_at(address, port,
                                   "GET /nowhere HTTP/1.1\r\nHost: localhost\r\n"
                                   "Connection: close\r\n\r\n");
        EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 ")) << refused;
    }
}

} // namespace
} // namespace tarvex::test
