#pragma once

#include "platform/http/server.hpp"
#include "server/state.hpp"

#include "platform/runtime.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <string>

namespace tarvex::test {

inline const std::string test_secret = "Abcdefghijklmnopqrstuvwxyz012345";
inline const std::string dashboard_origin = "https://app.tarvex.dev";

// Runs `f` on the runtime's thread, where the server's tables live, and gives its result.
template <class F> auto on_runtime(F f) -> decltype(f()) {
    if (platform::on_runtime_thread())
        return f();
    std::packaged_task<decltype(f())()> task(std::move(f));
    auto done = task.get_future();
    boost::asio::post(platform::runtime_executor(), [&task] { task(); });
    return done.get();
}

// The server's router on a kernel-chosen port of localhost, served on the runtime, with an
// application handle that records the exit code instead of ending the test.
class TestServer {
  public:
    explicit TestServer(std::string cli_path = "tarvex", platform::http::ServeOptions options = {});
    ~TestServer();

    std::uint16_t port() const { return port_; }
    server::AppState& state() { return state_; }
    int exit_code() const { return exit_code_->load(); }

  private:
    server::AppState state_;
    std::shared_ptr<std::atomic<int>> exit_code_ = std::make_shared<std::atomic<int>>(-1);
    std::shared_ptr<boost::asio::ip::tcp::acceptor> listener_;
    std::uint16_t port_ = 0;
};

} // namespace tarvex::test
