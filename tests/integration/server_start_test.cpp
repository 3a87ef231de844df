// The server's start on a port that another program holds.
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "server/mod.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

namespace tarvex::test {
namespace {

// Takes a port with a listener of its own, then checks that starting the server there reports the
// failure on stderr and returns instead of hanging.
TEST(ServerStart, ATakenPortIsReportedAndStartReturns) {
    // Port 0 lets the system choose a free one. The listener must stay alive until start has
    // returned, or the port would be free again.
    auto held = platform::http::bind_listener(platform::runtime_executor(), "localhost", 0);
    ASSERT_TRUE(held) << held.error();
    const auto port = held->local_endpoint().port();

    testing::internal::CaptureStderr();
    auto done = boost::asio::co_spawn(platform::runtime_executor(),
                                      server::start(shell::AppHandle([](int) {}),
                                                    "Abcdefghijklmnopqrstuvwxyz012345", port,
                                                    "https://app.tarvex.dev"),
                                      boost::asio::use_future);
    // Waiting first ensures that the message is written before the capture is read.
    ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(
        err.find("Failed to bind to port " + std::to_string(port) + ": Address already in use\n"),
        std::string::npos)
        << err;
}

} // namespace
} // namespace tarvex::test
