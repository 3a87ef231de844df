/*
 * Serves pages that a test sets up, over real HTTP on the loopback address. The constructor binds
 * a port and starts a detached accept loop; for a request, answer counts the hit, waits while the
 * path is held, then looks up the page. Test calls and server coroutines meet only in State, whose
 * maps are guarded by its mutex. The loop's handler shares ownership of State, so requests can
 * still be answered after the StandIn is gone.
 */
#include "support/stand_in.hpp"

#include "platform/http/server.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <map>
#include <mutex>
#include <set>
#include <stdexcept>

namespace tarvex::test {

namespace http = platform::http;

// Keyed by request path throughout. A path may be held or counted without having a page.
struct StandIn::State {
    struct Page {
        std::string body, content_type;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status = 200;
    };
    std::mutex mutex;
    std::map<std::string, Page> pages;
    std::set<std::string> held;
    std::map<std::string, int> hits;
    std::uint16_t port = 0;

    // Takes the lock for the one lookup, so a waiting request never sleeps with the mutex held.
    bool is_held(const std::string& path) {
        std::lock_guard lock(mutex);
        return held.contains(path);
    }
};

namespace {

boost::asio::awaitable<http::Response> answer(std::shared_ptr<StandIn::State> state,
                                              http::Request& request) {
    {
        // Counted on arrival, so a test can see that a held request has come in, and paths that
        // end in 404 count too. The scope drops the lock before the coroutine first suspends.
        std::lock_guard lock(state->mutex);
        ++state->hits[request.path];
    }
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor);
    // Polls every 10 ms, so a release needs no signal and is noticed shortly after.
    while (state->is_held(request.path)) {
        timer.expires_after(std::chrono::milliseconds(10));
        co_await timer.async_wait(boost::asio::use_awaitable);
    }
    // The page is looked up only after the hold ends, so one set or replaced meanwhile is what
    // gets served. Nothing suspends from here on, so the lock may stay until the return.
    std::lock_guard lock(state->mutex);
    auto it = state->pages.find(request.path);
    if (it == state->pages.end())
        co_return http::Response::text(404, "Not Found");
    http::Response response;
    response.status = it->second.status;
    response.body = it->second.body;
    response.set_header("Content-Type", it->second.content_type);
    // Keeps clients from storing the page, so that loading it again reaches the server and is
    // counted.
    response.set_header("Cache-Control", "no-store");
    for (const auto& [name, value] : it->second.headers)
        response.set_header(name, value);
    co_return response;
}

} // namespace

StandIn::StandIn(std::uint16_t port) : state_(std::make_shared<State>()) {
    auto listener = http::bind_listener(platform::runtime_executor(), "127.0.0.1", port);
    if (!listener)
        throw std::runtime_error("stand-in: " + listener.error());
    auto acceptor = std::make_shared<boost::asio::ip::tcp::acceptor>(std::move(*listener));
    // Asks the socket, since port 0 lets the system choose. It is written before serving starts
    // and not changed afterwards, so port() reads it without the lock.
    state_->port = acceptor->local_endpoint().port();
    // Captures the state rather than this, because the handler outlives the object.
    http::Handler handler = [state = state_](http::Request& request) {
        return answer(state, request);
    };
    // Serves until the test process ends, like the server's own test fixture.
    boost::asio::co_spawn(
        acceptor->get_executor(),
        [acceptor, handler]() -> boost::asio::awaitable<void> {
            co_await http::serve(*acceptor, handler);
        },
        boost::asio::detached);
}

StandIn::~StandIn() {
    // Whatever still waits is let go.
    std::lock_guard lock(state_->mutex);
    // Requests polling in answer would otherwise wait for a release that can no longer come.
    state_->held.clear();
}

std::uint16_t StandIn::port() const {
    return state_->port;
}

std::string StandIn::url(const std::string& path) const {
    return "http://localhost:" + std::to_string(port()) + path;
}

std::string StandIn::foreign_url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port()) + path;
}

void StandIn::page(const std::string& path, std::string body, std::string content_type,
                   std::vector<std::pair<std::string, std::string>> headers) {
    std::lock_guard lock(state_->mutex);
    // Replaces an earlier page or redirect at the path. The status is left out and so stays 200.
    state_->pages[path] = {std::move(body), std::move(content_type), std::move(headers)};
}

void StandIn::redirect(const std::string& path, const std::string& location) {
    std::lock_guard lock(state_->mutex);
    state_->pages[path] = {"", "text/plain", {{"Location", location}}, 302};
}

void StandIn::hold(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->held.insert(path);
}

void StandIn::release(const std::string& path) {
    std::lock_guard lock(state_->mutex);
    state_->held.erase(path);
}

// Includes requests still held; a path not yet requested gives 0.
int StandIn::hits(const std::string& path) const {
    std::lock_guard lock(state_->mutex);
    auto it = state_->hits.find(path);
    return it == state_->hits.end() ? 0 : it->second;
}

} // namespace tarvex::test
