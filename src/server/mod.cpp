// The command server's start: the tool found, the state made, both loopback addresses served.

#include "server/mod.hpp"

#include "platform/blocking.hpp"
#include "platform/http/server.hpp"
#include "platform/log.hpp"
#include "server/command_args.hpp"
#include "server/routes.hpp"
#include "server/state.hpp"

#include <boost/asio/this_coro.hpp>

#include <unistd.h>

#include <cstdlib>

namespace tarvex::server {

namespace fs = std::filesystem;

fs::path find_cli_path() {
    std::error_code ec;
    const fs::path installed = "/usr/local/bin/tarvex";
    // An error while looking counts as not installed and moves the search on to PATH.
    if (fs::status(installed, ec).type() != fs::file_type::not_found && !ec)
        return installed;
    if (const char* path = std::getenv("PATH")) {
        std::string_view dirs = path;
        while (true) {
            auto colon = dirs.find(':');
            std::string_view dir = dirs.substr(0, colon);
            // An empty entry, as in the middle of "/a::/b", is skipped rather than read as the
            // current directory.
            if (!dir.empty()) {
                fs::path candidate = fs::path(dir) / "tarvex";
                if (fs::is_regular_file(candidate, ec) && access(candidate.c_str(), X_OK) == 0)
                    return candidate;
            }
            // Must come before the prefix is removed: npos + 1 wraps to 0, which would remove
            // nothing and search the last directory forever.
            if (colon == std::string_view::npos)
                break;
            dirs.remove_prefix(colon + 1);
        }
    }
    platform::err_line("Warning: 'tarvex' binary not found");
    return "tarvex";
}

boost::asio::awaitable<void> start(shell::AppHandle app_handle, std::string secret,
                                   std::uint16_t port, std::string dashboard_origin) {
    AppState state;
    state.secret = std::move(secret);
    state.cli_path = find_cli_path();
    state.app_handle = std::move(app_handle);
    state.started_at = platform::utc_now();
    auto router = build_router(state, dashboard_origin);

    auto ex = co_await boost::asio::this_coro::executor;
    // Both loopback addresses, so that no other launch can serve this port on the other.
    auto listeners = platform::http::bind_loopback(ex, port);
    if (!listeners) {
        platform::err_line("Failed to bind to port " + std::to_string(port) + ": " +
                           listeners.error());
        co_return;
    }
    platform::out_line("Tarvex server listening on localhost:" + std::to_string(port));
    // A launch that was killed left its runs' directories, configuration and all. They go
    // now, off the runtime's thread, before the first request is served.
    auto sweeping = platform::run_blocking([] {
        remove_abandoned_run_dirs();
        return true;
    });
    co_await std::move(sweeping);
    auto serving = platform::http::serve(*listeners, std::move(router));
    auto served = co_await std::move(serving);
    if (!served)
        platform::err_line("Server error: " + served.error());
}

} // namespace tarvex::server
