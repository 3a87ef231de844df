// The HTTP server over Beast: loopback listeners, and each connection's requests read within
// bounds and answered, or the connection handed on as a WebSocket.

#include "platform/http/server.hpp"
#include "platform/channel.hpp"
#include "platform/http/beast_request.hpp"
#include "platform/http/websocket_accept.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <memory>
#include <optional>
#include <set>
#include <vector>

namespace tarvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Takes connections from bound listeners to answered requests. An accept loop per listener screens
// each new socket, then refuses it or spawns run_connection, which repeats head, body, handler and
// answer until the connection ends or becomes a WebSocket. The loops of one serve call and their
// connections share one Served, which counts open connections and knows those waiting for a head,
// so that closing a listener also ends idle ones. It has no lock and relies on a single-threaded
// executor. Socket errors arrive as values through this token, not as exceptions.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

} // namespace

namespace detail {

// Takes the headers out of the reader, so it can be used once per reader, but leaves the message
// itself intact: run_connection still needs it for the WebSocket handshake.
Request to_request(RequestReader& reader, bool too_large) {
    const auto& req = reader.message;
    Request out;
    out.method = std::string(req.method_string());
    out.target = std::string(req.target());
    auto q = out.target.find('?');
    // "/a?b=1" gives "/a"; without a query find gives npos and the path is the whole target.
    out.path = out.target.substr(0, q);
    out.version = req.version();
    out.headers = std::move(reader.headers);
    out.body = req.body();
    out.body_too_large = too_large;
    return out;
}

} // namespace detail

namespace {

using detail::RequestReader;
using detail::to_request;

bhttp::response<bhttp::string_body> to_beast(Response&& r, unsigned version, bool keep_alive) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(r.status), version};
    // insert adds a field even when the name is already there, so several set-cookie headers all
    // go out; set would keep only the last.
    for (auto& h : r.headers)
        res.insert(h.name, h.value);
    res.body() = std::move(r.body);
    res.keep_alive(keep_alive);
    // Derives Content-Length from the body, so it must come after the body is in place.
    res.prepare_payload();
    return res;
}

// The outcome of the write is dropped, because callers give up the connection either way; hence
// also keep_alive(false).
asio::awaitable<void> write_simple(beast::tcp_stream& stream, unsigned status,
                                   std::string text = {}) {
    bhttp::response<bhttp::string_body> res{static_cast<bhttp::status>(status), 11};
    if (!text.empty())
        res.set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res.body() = std::move(text);
    res.keep_alive(false);
    res.prepare_payload();
    co_await bhttp::async_write(stream, res, tuple_awaitable);
}

// After refusing a body we did not read, take in what the peer is still sending for a
// moment: closing with unread data would reset the connection and lose our answer.
asio::awaitable<void> drain_and_close(beast::tcp_stream& stream) {
    beast::error_code ec;
    // Ends our side first, so that the peer sees a complete answer while we go on reading.
    stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    std::array<char, 16384> scratch;
    std::size_t total = 0;
    // Set once before the loop, so the whole drain lasts at most a second however slowly bytes
    // trickle in; the 8 MiB bound stops a peer that sends fast.
    stream.expires_after(std::chrono::seconds(1));
    while (total < 8 * 1024 * 1024) {
        auto [rec, n] = co_await stream.async_read_some(asio::buffer(scratch), tuple_awaitable);
        if (rec)
            break;
        total += n;
    }
    stream.socket().close(ec);
}

// What serve() and its connections share.
struct Served {
    // Connections whose task has not ended, compared with connection_limit; refusals are not among
    // them.
    std::size_t open = 0;
    bool stopped = false;
    std::set<beast::tcp_stream*> waiting; // for a request head
};

// Counted in when accepted, before its task starts; counted out when the task ends.
struct Counted {
    std::shared_ptr<Served> served;
    explicit Counted(std::shared_ptr<Served> s) : served(std::move(s)) {}
    // A copy would count the same connection out twice.
    Counted(const Counted&) = delete;
    ~Counted() { --served->open; }
};

// Recovers the request line of a head that failed, from the parser if it got that far and
// otherwise from the raw bytes. A version of 11 is written "HTTP/1.1", from 11 / 10 and 11 % 10.
BadHead bad_head(const RequestReader& parser, const beast::flat_buffer& buffer, bool too_large) {
    BadHead out{too_large, {}};
    const auto& req = parser.message;
    if (!req.target().empty()) {
        // The request line was read; the fields were not.
        out.request_line = std::string(req.method_string()) + " " + std::string(req.target()) +
                           " HTTP/" + std::to_string(req.version() / 10) + "." +
                           std::to_string(req.version() % 10);
        return out;
    }
    // Beast consumes nothing of a request line it refuses.
    std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
    // Empty lines ahead of the request line would otherwise be taken for it.
    while (data.starts_with("\r\n"))
        data.remove_prefix(2);
    // If no line end has arrived, everything in the buffer is taken.
    out.request_line = std::string(data.substr(0, data.find("\r\n")));
    return out;
}

asio::awaitable<void> write_bad_head(beast::tcp_stream& stream, const ServeOptions& options,
                                     BadHead head) {
    if (!options.on_bad_head) {
        co_await write_simple(stream, 400);
        co_return;
    }
    auto res = to_beast(options.on_bad_head(head), 11, false);
    auto [ec, n] = co_await bhttp::async_write(stream, res, tuple_awaitable);
    // After a head that was too large the caller drains, so it is not done here as well.
    if (!ec && !head.too_large)
        co_await drain_and_close(stream);
}

// Lets a handler end the connection after its answer by setting "connection: close", in any letter
// case.
bool closes_connection(const Response& res) {
    const std::string* value = res.header("connection");
    return value && iequals(*value, "close");
}

// The arguments are taken by value because this coroutine outlives the pass of the accept loop
// that spawned it.
asio::awaitable<void> run_connection(tcp::socket socket, std::shared_ptr<const Handler> handler,
                                     ServeOptions options, std::shared_ptr<Served> served) {
    // Declared first and so destroyed last: the connection is counted out only after its stream is
    // gone.
    Counted counted(served);
    beast::tcp_stream stream(std::move(socket));
    // Kept across requests, since a read may already bring in the start of the next one, which the
    // next pass then parses.
    beast::flat_buffer buffer;
    for (;;) {
        // A connection that was busy when the listener closed has sent its answer and ends here
        // instead of waiting for another head.
        if (served->stopped)
            co_return;
        // A Beast parser reads a single message, so each pass needs a new one.
        RequestReader parser;
        // Unlimited while reading the header, so that every header is there to answer with
        // even when the declared length is too large; the limit applies to the body below.
        parser.body_limit(boost::none);
        // Beast's default of 8 KiB is less than the cookies a browser may send along.
        parser.header_limit(options.header_limit);
        // The only deadline: a head that does not arrive, or an idle keep-alive connection,
        // would otherwise hold a descriptor for ever. Bodies, handlers, answers and sockets
        // have none.
        stream.expires_after(options.head_timeout);
        // Listed only during this wait, so that a stopping accept loop closes idle connections and
        // leaves alone those with a request in hand. Taken out right after it, so that the set
        // keeps no pointer to a stream that has gone.
        served->waiting.insert(&stream);
        auto [ec, n] = co_await bhttp::async_read_header(stream, buffer, parser, tuple_awaitable);
        served->waiting.erase(&stream);
        // Otherwise the head's deadline would go on to cut off the body and the answer.
        stream.expires_never();
        // Beast bounds the request line and the fields each on their own; the limit is for
        // the whole head.
        if (ec == bhttp::error::header_limit || (!ec && n > options.header_limit)) {
            if (options.on_bad_head)
                co_await write_bad_head(stream, options, bad_head(parser, buffer, true));
            else
                co_await write_simple(stream, 431,
                                      "Request header fields larger than " +
                                          std::to_string(options.header_limit) + " bytes");
            co_await drain_and_close(stream);
            co_return;
        }
        if (ec) {
            // The category singles out errors of Beast's HTTP parser. Time-outs and socket errors
            // belong to other categories and end the connection without an answer, as do a close
            // between requests (end_of_stream) and one in the middle of a head (partial_message).
            if (ec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message)
                co_await write_bad_head(stream, options, bad_head(parser, buffer, false));
            co_return;
        }
        bool too_large = false;
        // A declared length over the limit is known before any body is read, so the body stays
        // unread and a client waiting for 100-continue is never told to go on. The handler still
        // runs, which lets the layers add their headers to the refusal.
        if (auto len = parser.content_length(); len && *len > options.body_limit) {
            too_large = true;
        } else if (!parser.is_done()) {
            // Clients such as libcurl wait for this before sending a larger body.
            if (auto expect = parser.message.find(bhttp::field::expect);
                expect != parser.message.end() && beast::iequals(expect->value(), "100-continue")) {
                bhttp::response<bhttp::empty_body> go_on{bhttp::status::continue_, 11};
                auto [cec, cn] = co_await bhttp::async_write(stream, go_on, tuple_awaitable);
                if (cec)
                    co_return;
            }
            parser.body_limit(options.body_limit);
            auto [bec, bn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
            // Reached by a chunked body, which declares no length and shows its size only while it
            // is read.
            if (bec == bhttp::error::body_limit) {
                too_large = true;
            } else if (bec) {
                // Malformed framing, such as a bad chunk size, is answered with 400; a body cut
                // short or a lost connection is not answered.
                if (bec.category() == bhttp::make_error_code(bhttp::error::bad_target).category() &&
                    bec != bhttp::error::partial_message)
                    co_await write_simple(stream, 400);
                co_return;
            }
        }

        const unsigned version = parser.message.version();
        const bool wants_keep_alive = parser.keep_alive();
        Request req = to_request(parser, too_large);
        Response res;
        // A std::exception from the handler costs only its own request: it is logged and answered
        // with 500, and the connection may stay open.
        try {
            res = co_await (*handler)(req);
        } catch (const std::exception& e) {
            err_line(std::string("Request handler failed: ") + e.what());
            res = Response::empty(500);
        }

        if (res.status == 101 && res.on_upgrade) {
            // The unread body would be taken for WebSocket frames.
            if (too_large)
                co_return;
            auto on_upgrade = std::move(res.on_upgrade);
            auto upgrade_request = std::move(parser.message);
            auto accepting = detail::accept_websocket_stream(
                std::move(stream), std::move(upgrade_request), std::move(res.headers),
                options.websocket_message_limit);
            auto ws = co_await std::move(accepting);
            if (!ws)
                co_return;
            // Fetched beforehand because the next statement moves *ws away, and the order in which
            // arguments are evaluated is not fixed.
            auto ex = ws->executor();
            // A task of its own, so this one ends here and the WebSocket no longer counts towards
            // connection_limit.
            platform::spawn(ex, "a WebSocket handler", on_upgrade(std::move(*ws)));
            co_return;
        }

        // After an unread body the next bytes on the stream are not a request head, so the
        // connection cannot be reused whatever the client asked for.
        bool keep_alive = wants_keep_alive && !too_large && !closes_connection(res);
        auto out = to_beast(std::move(res), version, keep_alive);
        auto [wec, wn] = co_await bhttp::async_write(stream, out, tuple_awaitable);
        if (wec)
            co_return;
        if (too_large) {
            co_await drain_and_close(stream);
            co_return;
        }
        if (!keep_alive) {
            beast::error_code sec;
            // Only the sending side is ended here; the socket closes when the stream goes out of
            // scope.
            stream.socket().shutdown(tcp::socket::shutdown_send, sec);
            co_return;
        }
    }
}

// Each step runs only if the ones before it succeeded, so the code returned is that of the first
// failure. The options are set before bind, which is when they count.
boost::system::error_code listen_at(tcp::acceptor& acceptor, const tcp::endpoint& at) {
    beast::error_code ec;
    acceptor.open(at.protocol(), ec);
    // Connections of an earlier launch may linger in TIME_WAIT on the port.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // Only ::1 itself: never IPv4 through a mapped address, which is 127.0.0.1's socket's.
    if (!ec && at.address().is_v6())
        acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec)
        acceptor.bind(at, ec);
    if (!ec)
        acceptor.listen(asio::socket_base::max_listen_connections, ec);
    return ec;
}

} // namespace

// Tries the resolved addresses in order and keeps the first it can listen at. If none works, the
// error of the last one tried is reported.
Result<tcp::acceptor> bind_listener(asio::any_io_executor ex, const std::string& host,
                                    std::uint16_t port) {
    using R = Result<tcp::acceptor>;
    tcp::resolver resolver(ex);
    beast::error_code ec;
    auto results = resolver.resolve(host, std::to_string(port), ec);
    if (ec)
        return R::failure(ec.message());
    std::string last_error = "could not resolve to any address";
    for (const auto& entry : results) {
        tcp::acceptor acceptor(ex);
        ec = listen_at(acceptor, entry.endpoint());
        if (!ec)
            return R(std::move(acceptor));
        last_error = ec.message();
    }
    return R::failure(last_error);
}

// Apart from a machine without IPv6 it is all or nothing: on failure the acceptors bound so far
// are destroyed, which frees their port.
Result<std::vector<tcp::acceptor>> bind_loopback(asio::any_io_executor ex, std::uint16_t port) {
    using R = Result<std::vector<tcp::acceptor>>;
    std::vector<tcp::acceptor> bound;
    for (const asio::ip::address& address : {asio::ip::address(asio::ip::address_v4::loopback()),
                                             asio::ip::address(asio::ip::address_v6::loopback())}) {
        tcp::acceptor acceptor(ex);
        auto ec = listen_at(acceptor, tcp::endpoint(address, port));
        // Without IPv6 support, or without ::1, IPv4 serves alone; other errors, such as a port in
        // use, fail the whole call.
        if (ec && address.is_v6() &&
            (ec == asio::error::address_family_not_supported ||
             ec == boost::system::errc::address_not_available))
            continue;
        if (ec)
            return R::failure(ec.message());
        if (port == 0)
            port = acceptor.local_endpoint().port();
        bound.push_back(std::move(acceptor));
    }
    return R(std::move(bound));
}

namespace {

// Answers before any of the request has been read, hence the drain. It holds no Counted, so
// refusals do not use up the limit themselves.
asio::awaitable<void> refuse_busy(tcp::socket socket) {
    beast::tcp_stream stream(std::move(socket));
    co_await write_simple(stream, 503, "Service Unavailable");
    co_await drain_and_close(stream);
}

// The request's version has not been read, so the answer goes out as HTTP/1.1.
asio::awaitable<void> refuse_with(tcp::socket socket, Response answer) {
    beast::tcp_stream stream(std::move(socket));
    auto res = to_beast(std::move(answer), 11, false);
    co_await bhttp::async_write(stream, res, tuple_awaitable);
    co_await drain_and_close(stream);
}

// Returns only when its listener has been closed, and then with a failure. The listener is held by
// reference and must outlive the loop.
asio::awaitable<Status> accept_loop(tcp::acceptor& listener, std::shared_ptr<const Handler> shared,
                                    ServeOptions options, std::shared_ptr<Served> served) {
    auto ex = listener.get_executor();
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(ex, tuple_awaitable);
        // Closing the listener aborts an accept that is waiting; one started after the close gets
        // bad_descriptor.
        if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) {
            served->stopped = true;
            // Closing makes the pending read fail, which ends that connection. The read completes
            // later and not inside close, so the set does not change during this walk.
            for (auto* stream : served->waiting) {
                beast::error_code ignored;
                stream->socket().close(ignored);
            }
            co_return Status::failure(ec.message());
        }
        if (ec) {
            // Out of descriptors and the like pass; wait a little instead of spinning.
            asio::steady_timer pause(ex, std::chrono::milliseconds(50));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        beast::error_code nec;
        // Small writes go out at once instead of waiting for earlier data to be acknowledged; a
        // failure is ignored, as the connection works without it.
        socket.set_option(tcp::no_delay(true), nec);
        // Taken before the socket is moved into the coroutine, as the order of arguments is not
        // fixed.
        auto sex = socket.get_executor();
        // Asked before the limit is checked, so a screened peer gets its own refusal even when the
        // server is full.
        if (options.screen) {
            beast::error_code lec, pec;
            auto local = socket.local_endpoint(lec);
            auto peer = socket.remote_endpoint(pec);
            if (lec || pec)
                continue; // gone already
            if (auto refusal = options.screen(local, peer)) {
                platform::spawn(sex, "a refusal of a connection",
                                refuse_with(std::move(socket), std::move(*refusal)));
                continue;
            }
        }
        // A limit of 0 means no limit.
        if (options.connection_limit && served->open >= options.connection_limit) {
            platform::spawn(sex, "a refusal of a connection over the limit",
                            refuse_busy(std::move(socket)));
            continue;
        }
        // Counted here and not in the task, because more sockets may be accepted before the task
        // first runs, and the check above would miss them.
        ++served->open;
        platform::spawn(sex, "an HTTP connection",
                        run_connection(std::move(socket), shared, options, served));
    }
}

// One listener's loop, reporting its end to the serve() that waits for all of them.
asio::awaitable<void> accept_and_report(tcp::acceptor* listener,
                                        std::shared_ptr<const Handler> shared, ServeOptions options,
                                        std::shared_ptr<Served> served, Sender<Status> ended) {
    auto loop = accept_loop(*listener, std::move(shared), std::move(options), std::move(served));
    ended.push(co_await std::move(loop));
}

} // namespace

// Connections may still be running when this returns; they share ownership of the handler and of
// the Served.
asio::awaitable<Status> serve(tcp::acceptor& listener, Handler handler, ServeOptions options) {
    auto loop = accept_loop(listener, std::make_shared<const Handler>(std::move(handler)),
                            std::move(options), std::make_shared<Served>());
    co_return co_await std::move(loop);
}

// The loops keep pointers to the vector's elements, so it must not be resized or destroyed until
// this completes.
asio::awaitable<Status> serve(std::vector<tcp::acceptor>& listeners, Handler handler,
                              ServeOptions options) {
    auto shared = std::make_shared<const Handler>(std::move(handler));
    auto served = std::make_shared<Served>();
    auto [ended_sender, ended] = make_channel<Status>();
    for (auto& listener : listeners)
        platform::spawn(listener.get_executor(), "an accept loop",
                        accept_and_report(&listener, shared, options, served, ended_sender));
    // The loops hold the only senders now, so the channel ends with the last of them.
    ended_sender = {};
    // Whichever loop ends first, the others are closed too, so that the listeners stop together.
    auto first = co_await ended.recv();
    for (auto& listener : listeners) {
        beast::error_code ignored;
        listener.close(ignored);
    }
    // Waits until the channel has ended, so that no loop still uses a listener when the caller
    // gets them back.
    while (co_await ended.recv()) {
    }
    // With no listeners no loop holds a sender, so the first recv comes back empty.
    co_return first ? std::move(*first) : Status::failure("no listener to serve");
}

} // namespace tarvex::platform::http
