// The HTTP client of the HTTP layer against the layer's own server on loopback: redirects as
// browsers follow them, the admit hook on every address, and clear failures.
#include "platform/http/client.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "support/loopback.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <map>
#include <mutex>
#include <vector>

namespace tarvex::test {
namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using Header = http::Header;

// Answers by path: "/ok", redirects of each kind, "/echo" telling the method and body it got.
class LocalServer {
  public:
    LocalServer() {
        // Port 0 lets the system choose a free port, which is read back below. The socket is bound
        // before the constructor returns, so the tests can build addresses at once.
        auto bound = http::bind_listener(platform::runtime_executor(), "127.0.0.1", 0);
        EXPECT_TRUE(bound) << bound.error();
        acceptor_ = std::make_shared<asio::ip::tcp::acceptor>(std::move(*bound));
        port = acceptor_->local_endpoint().port();
        auto handler = [this](http::Request& req) -> asio::awaitable<http::Response> {
            {
                // Requests are counted on the runtime while the tests read the counts from their
                // own thread. Counting comes before the answer, so paths that end in a 404 count
                // too.
                std::lock_guard lock(mutex_);
                ++hits_[req.path];
            }
            co_return answer(req);
        };
        asio::co_spawn(
            platform::runtime_executor(),
            [acceptor = acceptor_, handler]() -> asio::awaitable<void> {
                // serve holds a reference to the acceptor; the shared pointer in the closure keeps
                // it alive for the accept loop, even once the LocalServer is gone.
                co_await http::serve(*acceptor, handler);
            },
            asio::detached);
    }
    ~LocalServer() {
        // An acceptor must not be used from two threads at once, so it is closed through the
        // runtime's executor. Waiting on the future means that the close has run before the
        // destructor goes on.
        asio::co_spawn(
            platform::runtime_executor(),
            [acceptor = acceptor_]() -> asio::awaitable<void> {
                boost::system::error_code ignored;
                acceptor->close(ignored);
                co_return;
            },
            asio::use_future)
            .get();
    }
    std::string url(const std::string& path) const {
        return "http://127.0.0.1:" + std::to_string(port) + path;
    }
    int hits(const std::string& path) {
        std::lock_guard lock(mutex_);
        // The lookup inserts a zero for a path not requested yet, so the method cannot be const.
        return hits_[path];
    }

    std::uint16_t port = 0;

  private:
    static http::Response redirect(unsigned status, std::string location) {
        auto res = http::Response::empty(status);
        res.set_header("Location", std::move(location));
        return res;
    }
    static http::Response answer(const http::Request& req) {
        // The relative entry resolves against /dir/relative: ".." leaves /dir/, which gives
        // /ok?from=relative. /secret has no answer of its own, so a request that did reach it
        // would show as a 404 and in the hit count.
        const std::map<std::string, std::pair<unsigned, std::string>> redirects = {
            {"/dir/relative", {302, "../ok?from=relative"}},
            {"/see-other", {303, "/echo"}},
            {"/moved", {301, "/echo"}},
            {"/found", {302, "/echo"}},
            {"/temporary", {307, "/echo"}},
            {"/permanent", {308, "/echo"}},
            {"/loop", {302, "/loop"}},
            {"/to-secret", {302, "/secret"}},
        };
        if (auto it = redirects.find(req.path); it != redirects.end())
            return redirect(it->second.first, it->second.second);
        if (req.path == "/ok") {
            auto res = http::Response::text(200, "fine");
            res.set_header("X-Kind", "ok");
            return res;
        }
        // The blank is there even without a body: a POST turned into a GET reads "GET ", one that
        // was kept reads "POST data".
        if (req.path == "/echo")
            return http::Response::text(200, req.method + " " + req.body);
        if (req.path == "/big")
            return http::Response::text(200, std::string(4096, 'x'));
        return http::Response::empty(404);
    }

    std::shared_ptr<asio::ip::tcp::acceptor> acceptor_;
    std::mutex mutex_;
    std::map<std::string, int> hits_;
};

// Runs a task on the runtime and waits for its result.
template <class T> T on_runtime(asio::awaitable<T> task) {
    // The coroutine refers to this promise and to the task by reference. That holds because the
    // function does not return before the value is set. It blocks its caller, so it belongs on the
    // test's thread and not on the runtime.
    std::promise<T> result;
    asio::co_spawn(
        platform::runtime_executor(),
        [&]() -> asio::awaitable<void> { result.set_value(co_await std::move(task)); },
        asio::detached);
    return result.get_future().get();
}

platform::Result<http::ClientResponse> fetch(http::ClientRequest request,
                                             http::FetchOptions options = {}) {
    return on_runtime(
        http::fetch(platform::runtime_executor(), std::move(request), std::move(options)));
}

std::string header(const http::ClientResponse& res, const std::string& name) {
    // Names are compared without regard to case and the first match wins. A missing header and an
    // empty one both give an empty string.
    for (const auto& h : res.headers)
        if (http::iequals(h.name, name))
            return h.value;
    return {};
}

TEST(HttpClient, RedirectsAreFollowedAsBrowsersDo) {
    LocalServer server;
    auto ok = fetch({"GET", server.url("/ok"), {}, ""});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->status, 200u);
    EXPECT_EQ(ok->status_text, "OK");
    EXPECT_EQ(ok->url, server.url("/ok"));
    EXPECT_EQ(ok->body, "fine");
    EXPECT_EQ(header(*ok, "x-kind"), "ok");

    // A request, then the path the final address must have and the body that must come back from
    // there.
    struct Case {
        std::string method, path, body;
        std::string url, answer;
    };
    const std::vector<Case> cases = {
        {"GET", "/dir/relative", "", "/ok?from=relative", "fine"},
        // 303, and 301 or 302 after a POST, go on as a GET without the body.
        {"POST", "/see-other", "data", "/echo", "GET "},
        {"PUT", "/see-other", "data", "/echo", "GET "},
        {"POST", "/moved", "data", "/echo", "GET "},
        {"POST", "/found", "data", "/echo", "GET "},
        // Others keep the method and the body.
        {"PUT", "/moved", "data", "/echo", "PUT data"},
        {"POST", "/temporary", "data", "/echo", "POST data"},
        {"POST", "/permanent", "data", "/echo", "POST data"},
        {"DELETE", "/found", "", "/echo", "DELETE "},
        // A HEAD stays one, and reads no body.
        {"HEAD", "/see-other", "", "/echo", ""},
    };
    for (const auto& c : cases) {
        auto res = fetch({c.method, server.url(c.path), {}, c.body});
        ASSERT_TRUE(res) << c.method << " " << c.path << ": " << res.error();
        // A redirect handed back unfollowed would show its own 3xx status here and the first
        // address below.
        EXPECT_EQ(res->status, 200u) << c.method << " " << c.path;
        EXPECT_EQ(res->url, server.url(c.url)) << c.method << " " << c.path;
        EXPECT_EQ(res->body, c.answer) << c.method << " " << c.path;
    }
}

TEST(HttpClient, TheAdmitHookSeesEveryAddressAndItsRefusalIsTheResult) {
    LocalServer server;
    std::vector<std::string> asked;
    http::FetchOptions options;
    // The hook runs on the runtime and fills a vector of this thread. Reading it is fine once
    // fetch has returned, as the hook is not called after that.
    options.admit = [&](const std::string& url, const platform::UrlParts& parts) {
        asked.push_back(url);
        return parts.path == "/secret" ? platform::Status::failure("not allowed: " + url)
                                       : platform::Status::success();
    };
    // The options go in as a copy, so the same hook serves all three fetches. The second address
    // it sees is already resolved to a full one, not the "../ok" of the Location header.
    auto followed = fetch({"GET", server.url("/dir/relative"), {}, ""}, options);
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_EQ(asked, (std::vector<std::string>{server.url("/dir/relative"),
                                               server.url("/ok?from=relative")}));

    // Without this the list would still hold the two addresses of the fetch before.
    asked.clear();
    auto refused = fetch({"GET", server.url("/to-secret"), {}, ""}, options);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "not allowed: " + server.url("/secret"));
    EXPECT_EQ(asked, (std::vector<std::string>{server.url("/to-secret"), server.url("/secret")}));
    EXPECT_EQ(server.hits("/secret"), 0) << "a refused address is never requested";

    // Here the refused address is the first one, so the hook must be asked before the opening
    // request and not just on redirects.
    auto first = fetch({"GET", server.url("/secret"), {}, ""}, options);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error(), "not allowed: " + server.url("/secret"));
    EXPECT_EQ(server.hits("/secret"), 0);
}

TEST(HttpClient, FailuresAreClearErrors) {
    LocalServer server;
    std::uint16_t gone = 0;
    {
        // The number is copied out and the holder goes out of scope before the port is used, as
        // the case below needs a port where nobody listens.
        HeldPort probe;
        gone = probe.port;
    }
    http::FetchOptions small;
    // /big answers with 4096 bytes, four times this limit.
    small.body_limit = 1024;
    struct Case {
        std::string url;
        http::FetchOptions options;
        std::string error_start;
    };
    const std::vector<Case> cases = {
        {server.url("/loop"), {}, "HTTP request failed: too many redirects"},
        {"https://127.0.0.1:" + std::to_string(server.port) + "/ok",
         {},
         "Invalid HTTP address: https://127.0.0.1:"},
        {"not an address", {}, "Invalid HTTP address: not an address"},
        {"http://127.0.0.1:" + std::to_string(gone) + "/",
         {},
         "HTTP request failed: Connection refused"},
        {server.url("/big"), small, "HTTP request failed: body limit exceeded"},
    };
    for (const auto& c : cases) {
        auto res = fetch({"GET", c.url, {}, ""}, c.options);
        ASSERT_FALSE(res) << c.url;
        // rfind from position 0 can match only at the very start, so a result of 0 means that the
        // error begins with the text.
        EXPECT_EQ(res.error().rfind(c.error_start, 0), 0u) << c.url << ": " << res.error();
    }
    // The first request and ten redirects.
    EXPECT_EQ(server.hits("/loop"), 11);
}

} // namespace
} // namespace tarvex::test
