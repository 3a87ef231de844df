// The real command server on a kernel-chosen port of localhost, for the benchmark clients.
// Usage: TARVEX_BENCH_SECRET=... bench_server CLI_PATH [MAX_SECONDS]
// Prints the port on the first line of stdout, then serves until stdin closes or
// MAX_SECONDS (default 3600) pass, so a lost driver never leaves it running.
#include "platform/clock.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

namespace asio = boost::asio;
using namespace tarvex;

int main(int argc, char** argv) {
    const char* secret = std::getenv("TARVEX_BENCH_SECRET");
    if (argc < 2 || !secret || !*secret) {
        std::fprintf(stderr,
                     "usage: TARVEX_BENCH_SECRET=... bench_server CLI_PATH [MAX_SECONDS]\n");
        return 2;
    }
    alarm(argc > 2 ? static_cast<unsigned>(std::atoi(argv[2])) : 3600);

    server::AppState state;
    state.secret = secret;
    state.cli_path = argv[1];
    // A terminate message from a client must not end the benchmark's server.
    state.app_handle = shell::AppHandle([](int) {});
    state.started_at = platform::utc_now();

    auto listener = platform::http::bind_listener(platform::runtime_executor(), "localhost", 0);
    if (!listener) {
        std::fprintf(stderr, "bind failed: %s\n", listener.error().c_str());
        return 1;
    }
    auto shared = std::make_shared<asio::ip::tcp::acceptor>(std::move(*listener));
    const unsigned port = shared->local_endpoint().port();
    asio::co_spawn(
        shared->get_executor(),
        [l = shared, h = server::build_router(state, "https://app.tarvex.dev")]()
            -> asio::awaitable<void> { co_await platform::http::serve(*l, h); },
        asio::detached);

    std::printf("%u\n", port);
    std::fflush(stdout);
    // The server's log lines would cost the driver a reader; they go nowhere.
    int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null_fd >= 0)
        dup2(null_fd, 1);

    char c;
    while (::read(0, &c, 1) > 0) {
    }
    // The runtime's threads are detached and still running: leave without destructors.
    std::_Exit(0);
}
