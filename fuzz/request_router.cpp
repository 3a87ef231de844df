// Bytes as one connection's requests, parsed as the server parses them and answered by the
// server's router, one after another while the connection would stay open.

#include "support.hpp"

#include "platform/http/beast_request.hpp"
#include "platform/http/server.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include <cstring>
#include <future>
#include <optional>

namespace {

namespace beast = boost::beast;
namespace bhttp = beast::http;
namespace http = tarvex::platform::http;

struct Parsed {
    http::Request request;
    bool keep_alive = false;
};

// Feeds the parser what is in the buffer as the connection's reads do. Everything has
// arrived, so where the parser needs more (or the buffer is used up) the peer has ended the
// connection instead.
bool put_until(http::detail::RequestReader& parser, beast::flat_buffer& buffer, bool header_only,
               beast::error_code& ec) {
    while (header_only ? !parser.is_header_done() : !parser.is_done()) {
        std::size_t used = 0;
        if (buffer.size() > 0) {
            used = parser.put(buffer.data(), ec);
            buffer.consume(used);
            if (ec && ec != bhttp::error::need_more)
                return false;
        }
        if (used > 0)
            continue;
        if (!parser.got_some()) {
            ec = bhttp::error::end_of_stream;
            return false;
        }
        parser.put_eof(ec);
        if (ec)
            return false;
    }
    return true;
}

// The connection's reading: the header without a body limit, then the body within the
// server's limit, a body over it left unread.
std::optional<Parsed> read_request(beast::flat_buffer& buffer) {
    const std::size_t body_limit = http::ServeOptions{}.body_limit;
    http::detail::RequestReader parser;
    parser.body_limit(boost::none);
    parser.header_limit(http::ServeOptions{}.header_limit);
    beast::error_code ec;
    if (!put_until(parser, buffer, true, ec))
        return std::nullopt;
    bool too_large = false;
    if (auto len = parser.content_length(); len && *len > body_limit) {
        too_large = true;
    } else if (!parser.is_done()) {
        parser.body_limit(body_limit);
        parser.eager(true);
        if (!put_until(parser, buffer, false, ec)) {
            if (ec != bhttp::error::body_limit)
                return std::nullopt;
            too_large = true;
        }
    }
    const bool keep_alive = parser.message.keep_alive() && !too_large;
    Parsed out{http::detail::to_request(parser, too_large), keep_alive};
    return out;
}

// On the runtime, where the server always runs its handlers: the tables they reach check it.
// A run a start began goes on there; the fixture's settle waits for its directory.
http::Response answer(const http::Handler& handler, http::Request& req) {
    std::promise<std::optional<http::Response>> answered;
    boost::asio::co_spawn(tarvex::platform::runtime_executor(), handler(req),
                          [&](std::exception_ptr e, http::Response res) {
                              answered.set_value(e ? std::nullopt : std::optional(std::move(res)));
                          });
    auto out = answered.get_future().get();
    if (!out)
        tarvex::fuzz::finding("the router did not answer");
    return std::move(*out);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto& fixture = tarvex::fuzz::fixture();
    static const http::Handler handler = tarvex::fuzz::checked_router(fixture.state);
    beast::flat_buffer buffer;
    auto room = buffer.prepare(size);
    if (size > 0)
        std::memcpy(room.data(), data, size);
    buffer.commit(size);
    for (;;) {
        auto parsed = read_request(buffer);
        if (!parsed)
            break;
        http::Response res = answer(handler, parsed->request);
        // An upgrade hands the rest of the connection to a socket.
        if ((res.status == 101 && res.on_upgrade) || !parsed->keep_alive)
            break;
    }
    fixture.settle();
    return 0;
}
