#include "platform/runtime.hpp"
#include "server/command_args.hpp"
#include "server/command_run.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>

namespace {

namespace fs = std::filesystem;
namespace platform = tarvex::platform;
namespace server = tarvex::server;
using namespace std::chrono_literals;

boost::asio::awaitable<void> throwing(std::string text) {
    throw std::runtime_error(text);
    co_return;
}

boost::asio::awaitable<int> answering() {
    co_return 7;
}

// Waits until the runtime has run everything posted before this call.
void settle() {
    std::promise<void> done;
    boost::asio::post(platform::runtime_executor(), [&] { done.set_value(); });
    ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
}

TEST(RuntimeSpawn, AnEscapedExceptionIsLoggedWithItsLabelAndTheRuntimeGoesOn) {
    testing::internal::CaptureStderr();
    std::promise<void> escaped;
    platform::spawn(platform::runtime_executor(), "the test's task", throwing("boom \"quoted\""),
                    [&] { escaped.set_value(); });
    ASSERT_EQ(escaped.get_future().wait_for(30s), std::future_status::ready);
    const std::string log = testing::internal::GetCapturedStderr();
    EXPECT_NE(log.find("the test's task ended with an exception: boom \\\"quoted\\\""),
              std::string::npos)
        << log;

    // A task with a value and no exception logs nothing, and the runtime still runs tasks.
    testing::internal::CaptureStderr();
    platform::spawn(platform::runtime_executor(), "a value", answering());
    settle();
    settle();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(RuntimeSpawn, ARunWhoseCoroutineThrowsStillClosesFinishesAndRemovesItsDirectory) {
    auto built = server::build_args_with_tempfile("init", nlohmann::json::object());
    ASSERT_TRUE(built) << built.error();
    ASSERT_TRUE(built->temp_dir);
    const fs::path dir = *built->temp_dir;
    ASSERT_TRUE(fs::exists(dir / "tarvex.jsonc"));

    auto sessions = std::make_shared<server::Table<server::SessionState>>();
    auto [session_tx, session_rx] = platform::make_channel<server::WsMessage>();
    boost::asio::post(platform::runtime_executor(), [sessions, tx = std::move(session_tx)] {
        sessions->map("test")["s1"].ws_tx = std::move(tx);
    });
    auto [main_tx, main_rx] = platform::make_channel<server::WsMessage>();
    auto ending = std::make_shared<server::RunEnding>(
        server::RunEnding{"s1", sessions, std::move(main_tx), dir});

    testing::internal::CaptureStderr();
    server::spawn_run(platform::runtime_executor(), ending, throwing("the run broke"));
    auto finish = main_rx.recv_blocking();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(finish);
    EXPECT_EQ(finish->data, server::finish_message("s1", false, std::nullopt));
    EXPECT_NE(log.find("command run in session s1 ended with an exception: the run broke"),
              std::string::npos)
        << log;
    auto close = session_rx.try_recv();
    ASSERT_TRUE(close);
    EXPECT_EQ(close->kind, server::WsMessage::Kind::Close);
    EXPECT_FALSE(fs::exists(dir));

    // A run that had already finished is not finished twice.
    ending->finished = true;
    server::spawn_run(platform::runtime_executor(), ending, throwing("after the finish"));
    settle();
    settle();
    EXPECT_FALSE(main_rx.try_recv());
}

} // namespace
