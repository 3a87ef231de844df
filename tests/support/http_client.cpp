// A test's HTTP client: one request per connection, or raw bytes written as they are.

#include "support/http_client.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <strings.h>

namespace tarvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

asio::awaitable<bool> connect_localhost(beast::tcp_stream& stream, std::uint16_t port) {
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] =
        co_await resolver.async_resolve("localhost", std::to_string(port), tuple_awaitable);
    if (rec)
        co_return false;
    // The deadline starts after the name lookup, so it covers connecting alone. Callers set a
    // fresh one for the exchange that follows.
    stream.expires_after(std::chrono::seconds(10));
    auto [cec, ep] = co_await stream.async_connect(results, tuple_awaitable);
    co_return !cec;
}
} // namespace

std::string HttpReply::header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return v;
    return {};
}

bool HttpReply::has_header(const std::string& name) const {
    for (const auto& [n, v] : headers)
        if (strcasecmp(n.c_str(), name.c_str()) == 0)
            return true;
    return false;
}

HttpReply http_request(std::uint16_t port, const std::string& method, const std::string& target,
                       const Headers& headers, const std::string& body) {
    asio::io_context ioc;
    HttpReply reply;
    auto task = [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        if (!co_await connect_localhost(stream, port))
            co_return;
        bhttp::request<bhttp::string_body> req;
        req.method_string(method);
        req.target(target);
        req.version(11);
        req.set(bhttp::field::host, "localhost:" + std::to_string(port));
        // insert adds a field without replacing one of the same name, so repeated headers in the
        // list all go out.
        for (const auto& [n, v] : headers)
            req.insert(n, v);
        // A POST with an empty body still passes through here and so carries Content-Length: 0.
        if (!body.empty() || method == "POST") {
            req.body() = body;
            req.prepare_payload();
        }
        stream.expires_after(std::chrono::seconds(10));
        // A write cut short by an early answer (413) still leaves that answer to read.
        co_await bhttp::async_write(stream, req, tuple_awaitable);
        beast::flat_buffer buf;
        bhttp::response_parser<bhttp::string_body> parser;
        // Lifts the parser's default size limit, so a large answer is read whole.
        parser.body_limit(boost::none);
        auto [ec, n] = co_await bhttp::async_read(stream, buf, parser, tuple_awaitable);
        // Once the header is complete, a failed read still gives a reply: with Content-Length 100
        // and a close after 40 bytes, the status and those 40 bytes are returned.
        if (ec && !parser.is_header_done())
            co_return;
        auto& res = parser.get();
        reply.status = res.result_int();
        for (const auto& f : res)
            reply.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
        reply.body = res.body();
    };
    asio::co_spawn(ioc, task(), asio::detached);
    // Returns after the coroutine has ended, which keeps the locals it captured by reference alive
    // long enough.
    ioc.run();
    return reply;
}

std::string raw_exchange(std::uint16_t port, const std::string& bytes,
                         std::chrono::milliseconds limit) {
    asio::io_context ioc;
    std::string received;
    auto task = [&]() -> asio::awaitable<void> {
        beast::tcp_stream stream(co_await asio::this_coro::executor);
        if (!co_await connect_localhost(stream, port))
            co_return;
        // Set once for the write and all reads together; data arriving does not extend it.
        stream.expires_after(limit);
        co_await asio::async_write(stream, asio::buffer(bytes), tuple_awaitable);
        char chunk[4096];
        for (;;) {
            auto [ec, n] = co_await stream.async_read_some(asio::buffer(chunk), tuple_awaitable);
            // Appended before the error check, so bytes delivered along with an error would be
            // kept; at end of stream n is 0.
            received.append(chunk, n);
            if (ec)
                break;
        }
    };
    asio::co_spawn(ioc, task(), asio::detached);
    ioc.run();
    return received;
}

} // namespace tarvex::test
