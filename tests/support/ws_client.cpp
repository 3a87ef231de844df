// A test's WebSocket client on a thread of its own, queuing everything it receives.

#include "support/ws_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>

namespace tarvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {
// Gives a test blocking calls over an asynchronous Beast WebSocket. An Impl owns an io_context and
// the thread that runs it; connect, the sends and close each start a coroutine there and wait for
// its result. Once the handshake succeeds, read_loop stays behind on that thread and pushes each
// message into a queue under a mutex, which next empties from the test's side. The loop ends at
// the first read error, so a Closed event is the last one queued.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
}

struct WsClient::Impl {
    asio::io_context ioc;
    // Keeps ioc.run() from returning while nothing is pending, as between the thread's start and
    // connect's first coroutine.
    asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
    websocket::stream<beast::tcp_stream> ws{ioc};
    std::thread thread;
    std::string protocol;
    std::chrono::steady_clock::time_point connected_at;

    std::mutex mutex;
    std::condition_variable arrived;
    std::deque<WsEvent> events;

    // The thread starts before mutex, arrived and events are built, as they are declared after it.
    // That holds because it touches them only from read_loop, which connect spawns once the Impl
    // is complete.
    Impl() : thread([this] { ioc.run(); }) {}
    ~Impl() {
        // Posted because the stream may be used only from the thread that runs ioc. Closing the
        // socket makes the pending read fail, so read_loop ends; with the guard gone too, run()
        // returns and the join can finish.
        asio::post(ioc, [this] {
            beast::error_code ec;
            beast::get_lowest_layer(ws).socket().close(ec);
            guard.reset();
        });
        thread.join();
    }

    template <class T> T run(asio::awaitable<T> task) {
        // Blocks until the task ends and rethrows what it threw. It must not be called on the ioc
        // thread, which would then wait for itself.
        return asio::co_spawn(ioc, std::move(task), asio::use_future).get();
    }

    void push(WsEvent e) {
        // Stamped before taking the lock, so waiting for the mutex does not shift the arrival
        // time.
        e.at = std::chrono::steady_clock::now();
        std::lock_guard lock(mutex);
        events.push_back(std::move(e));
        arrived.notify_all();
    }

    asio::awaitable<void> read_loop() {
        beast::flat_buffer buf;
        for (;;) {
            auto [ec, n] = co_await ws.async_read(buf, tuple_awaitable);
            if (ec) {
                WsEvent e{WsEvent::Kind::Closed, ec.message(), -1, {}};
                if (ec == websocket::error::closed) {
                    // A close frame without a code is reported as 1005 and one with 4000 as 4000.
                    // A connection that drops without a close frame skips this branch and keeps -1
                    // with the error's text.
                    e.close_code = ws.reason().code == 0 ? 1005 : ws.reason().code;
                    e.data = std::string(ws.reason().reason.data(), ws.reason().reason.size());
                }
                push(std::move(e));
                co_return;
            }
            push({ws.got_text() ? WsEvent::Kind::Text : WsEvent::Kind::Binary,
                  beast::buffers_to_string(buf.data()),
                  -1,
                  {}});
            // async_read appends to the buffer, so without this the next event would begin with
            // the previous message.
            buf.consume(buf.size());
        }
    }
};

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
WsClient::~WsClient() = default;

std::unique_ptr<WsClient> WsClient::connect(std::uint16_t port, const std::string& target,
                                            const std::vector<std::string>& protocols,
                                            HttpReply* refusal, const Headers& headers) {
    auto impl = std::make_unique<Impl>();
    Impl* p = impl.get();
    // Capturing references is sound here: run returns only when the coroutine is done, and the
    // lambda holding the captures lives until the end of this statement.
    bool ok = p->run([p, port, &target, &protocols, refusal, &headers]() -> asio::awaitable<bool> {
        tcp::resolver resolver(p->ioc);
        auto [rec, results] =
            co_await resolver.async_resolve("localhost", std::to_string(port), tuple_awaitable);
        if (rec)
            co_return false;
        auto& stream = beast::get_lowest_layer(p->ws);
        // One deadline of 10 s spans both the TCP connect and the WebSocket handshake.
        stream.expires_after(std::chrono::seconds(10));
        auto [cec, ep] = co_await stream.async_connect(results, tuple_awaitable);
        if (cec)
            co_return false;
        // Joins the names into one header value: "a" and "b" become "a, b". An empty list leaves
        // it empty, and the header is then not sent.
        std::string offered;
        for (const auto& proto : protocols)
            offered += (offered.empty() ? "" : ", ") + proto;
        p->ws.set_option(
            websocket::stream_base::decorator([offered, headers](websocket::request_type& req) {
                if (!offered.empty())
                    req.set(beast::http::field::sec_websocket_protocol, offered);
                for (const auto& [n, v] : headers)
                    req.set(n, v);
            }));
        // Zero lifts Beast's default limit on message size, so large messages arrive whole.
        p->ws.read_message_max(0);
        websocket::response_type res;
        auto [hec] = co_await p->ws.async_handshake(res, "localhost:" + std::to_string(port),
                                                    target, tuple_awaitable);
        if (hec) {
            // Filled only when the handshake fails; a failed lookup or TCP connect returns earlier
            // and leaves refusal as it was.
            if (refusal) {
                refusal->status = res.result_int();
                refusal->body = res.body();
                for (const auto& f : res)
                    refusal->headers.emplace_back(std::string(f.name_string()),
                                                  std::string(f.value()));
            }
            co_return false;
        }
        // Without this the deadline set above would still apply and cut off a quiet connection.
        stream.expires_never();
        p->connected_at = std::chrono::steady_clock::now();
        p->protocol = std::string(res[beast::http::field::sec_websocket_protocol]);
        // Spawned last, so the time and protocol are set before the first event. It is the
        // stream's only reader, as Beast allows one read at a time.
        asio::co_spawn(p->ioc, p->read_loop(), asio::detached);
        co_return true;
    }());
    if (!ok)
        return nullptr;
    return std::make_unique<WsClient>(std::move(impl));
}

std::string WsClient::selected_protocol() const {
    return impl_->protocol;
}
std::chrono::steady_clock::time_point WsClient::connected_at() const {
    return impl_->connected_at;
}

std::optional<WsEvent> WsClient::next(std::chrono::milliseconds limit) {
    std::unique_lock lock(impl_->mutex);
    // The predicate is tested first, so an event already queued is returned without waiting, even
    // with a limit of zero.
    if (!impl_->arrived.wait_for(lock, limit, [&] { return !impl_->events.empty(); }))
        return std::nullopt;
    WsEvent e = std::move(impl_->events.front());
    impl_->events.pop_front();
    return e;
}

bool WsClient::send_text(const std::string& data) {
    Impl* p = impl_.get();
    return p->run([p, &data]() -> asio::awaitable<bool> {
        p->ws.text(true);
        // Beast does not copy the data, so it has to outlive the write; run's blocking sees to
        // that.
        auto [ec, n] = co_await p->ws.async_write(asio::buffer(data), tuple_awaitable);
        co_return !ec;
    }());
}

bool WsClient::send_binary(const std::string& data) {
    Impl* p = impl_.get();
    return p->run([p, &data]() -> asio::awaitable<bool> {
        p->ws.binary(true);
        auto [ec, n] = co_await p->ws.async_write(asio::buffer(data), tuple_awaitable);
        co_return !ec;
    }());
}

bool WsClient::close() {
    Impl* p = impl_.get();
    return p->run([p]() -> asio::awaitable<bool> {
        // The read pending in read_loop ends as well, so a Closed event still reaches the queue.
        auto [ec] = co_await p->ws.async_close(websocket::close_code::normal, tuple_awaitable);
        co_return !ec;
    }());
}

} // namespace tarvex::test
