// The server's router on a kernel-chosen port, served on the runtime for one test.

#include "support/test_server.hpp"

#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "server/routes.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <stdexcept>

namespace tarvex::test {

TestServer::TestServer(std::string cli_path, platform::http::ServeOptions options) {
    state_.secret = test_secret;
    state_.cli_path = std::move(cli_path);
    // The callback holds its own share of the counter, so storing a code does not depend on this
    // object's lifetime.
    state_.app_handle = shell::AppHandle([code = exit_code_](int c) { code->store(c); });
    state_.started_at = {1766268611, 500000000}; // 2025-12-20T22:10:11.5
    auto listener = platform::http::bind_listener(platform::runtime_executor(), "localhost", 0);
    if (!listener)
        throw std::runtime_error("bind failed: " + listener.error());
    listener_ = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*listener));
    port_ = listener_->local_endpoint().port();
    auto handler = server::build_router(state_, dashboard_origin);
    // The coroutine's function object shares ownership of the listener, which keeps it alive after
    // the TestServer is gone.
    boost::asio::co_spawn(
        listener_->get_executor(),
        [l = listener_, h = std::move(handler), options]() -> boost::asio::awaitable<void> {
            co_await platform::http::serve(*l, h, options);
        },
        boost::asio::detached);
}

// The listener stays open until the test process ends: closing it from here would race the
// accept loop on the runtime's threads.
TestServer::~TestServer() = default;

} // namespace tarvex::test
