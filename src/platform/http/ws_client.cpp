// The WebSocket client, ws:// and wss://, behind the page's own connections.

#include "platform/http/ws_client.hpp"
#include "platform/runtime.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/buffered_read_stream.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <variant>

namespace tarvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

namespace {

// Runs one client WebSocket over a plain or a TLS stream, the choice being made at construction
// and reached through std::visit. connect takes the stream through the upgrade, read_all then
// passes frames to a callback until a read fails, and send queues frames for a writer coroutine
// that lives only while there is something to write. All of them share one Impl whose queue and
// flags have no lock, which is why the executor must be single-threaded. However the connection
// ends, Impl::end closes the socket and answers the callbacks still queued.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
const std::string closed_text = "WebSocket connection is closed";

// Beast reads a frame's header into a buffer of 1,536 bytes and the rest of a longer payload
// with a read of its own, so a stream of 4 KiB messages cost two reads, each with its turn
// through the reactor, per message. Under the WebSocket, one read takes up to this much,
// everything the server sent at once, and the frames are parsed from it.
constexpr std::size_t read_ahead_bytes = 64 * 1024;

// Reads are served from the buffer while it holds bytes, and only an empty buffer costs a read on
// the socket.
struct ReadAheadStream : beast::buffered_read_stream<beast::tcp_stream, beast::flat_buffer> {
    explicit ReadAheadStream(asio::any_io_executor ex) : buffered_read_stream(std::move(ex)) {
        // The capacity caps what one read may take into the buffer; left at zero, the stream would
        // not buffer at all.
        capacity(read_ahead_bytes);
        // A flat buffer sizes a read by its free room, at least 512 bytes: never grown, it
        // would read 512 bytes at a time.
        buffer().reserve(read_ahead_bytes);
    }
};

// The WebSocket's closing, found by argument-dependent lookup: the TCP stream's own.
template <class Handler>
void async_teardown(beast::role_type role, ReadAheadStream& s, Handler&& handler) {
    beast::async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}

using PlainWs = websocket::stream<ReadAheadStream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// A frame and the answer owed for it. Whoever takes it off the queue, write_loop or Impl::end,
// calls done, so each queued frame is answered once.
struct Outgoing {
    WsFrame frame;
    std::function<void(Status)> done;
};

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

} // namespace

// The state behind all copies of a WsClient. The coroutines hold a shared_ptr to it, so the stream
// they wait on outlives the last handle.
struct WsClient::Impl {
    // The alternative is never replaced after construction, so the references that std::visit
    // hands to the coroutines stay valid across their suspensions.
    std::variant<PlainWs, TlsWs> ws;
    std::deque<Outgoing> queue;
    // Empty until read_all sets it and again once reading has ended; the control callback tests
    // for that.
    std::function<void(WsFrame)> on_frame;
    // True from the moment send starts a write_loop until that loop finds the queue empty. It
    // keeps a second loop from writing at the same time, which Beast does not allow.
    bool writing = false;
    bool closed = false;    // no more sends: a close was queued, or the connection ended
    bool cancelled = false; // ended from outside, perhaps while connecting

    // A null tls selects the plain stream. connect cannot change that later, so a wss target needs
    // its context here.
    Impl(asio::any_io_executor ex, asio::ssl::context* tls)
        : ws(tls ? std::variant<PlainWs, TlsWs>(std::in_place_type<TlsWs>, ex, *tls)
                 : std::variant<PlainWs, TlsWs>(std::in_place_type<PlainWs>, ex)) {}

    // Closing the socket makes the reads and writes pending on it complete with an error, which is
    // what wakes the coroutines.
    void close_socket() {
        std::visit(
            [](auto& s) {
                beast::error_code ignored;
                beast::get_lowest_layer(s).socket().close(ignored);
            },
            ws);
    }

    // May run more than once: a second call finds the queue empty. closed is set first, and the
    // queue is moved out before the loop, so a done callback that calls send is refused at once
    // and cannot disturb the iteration.
    void end() {
        closed = true;
        close_socket();
        auto failed = std::move(queue);
        queue.clear();
        for (auto& out : failed)
            out.done(Status::failure(closed_text));
    }
};

asio::ssl::context system_trust_tls_context() {
    asio::ssl::context c(asio::ssl::context::tls_client);
    c.set_default_verify_paths();
    // This makes a handshake fail on an untrusted certificate chain. Whether the certificate
    // belongs to the host is a separate check, set in upgrade.
    c.set_verify_mode(asio::ssl::verify_peer);
    return c;
}

WsClient::WsClient(asio::any_io_executor executor, asio::ssl::context* tls)
    : impl_(std::make_shared<Impl>(std::move(executor), tls)) {}

namespace {

// Takes the stream from name to open WebSocket. cancel can run at any suspension, so the flag is
// tested after each co_await, before the step's own error, and a cancelled attempt reports
// "cancelled" and not the error that closing the socket caused.
template <class Ws>
asio::awaitable<Status> upgrade(WsClient::Impl& impl, Ws& ws, const WsTarget& target,
                                const WsClientOptions& options) {
    const std::string failed = "WebSocket connection failed: ";
    auto fail = [&](const std::string& why) { return Status::failure(failed + why); };
    auto& stream = beast::get_lowest_layer(ws);
    tcp::resolver resolver(ws.get_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
    // Closing the socket does not stop a lookup, so it can still succeed after cancel; without
    // this test the connect below would open the socket again.
    if (impl.cancelled)
        co_return fail("cancelled");
    if (rec)
        co_return fail(rec.message());
    // One deadline for the connect and the TLS handshake together, counted from here, so the name
    // lookup is not part of it.
    stream.expires_after(options.connect_limit);
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
    if (impl.cancelled)
        co_return fail("cancelled");
    if (cec)
        co_return fail(cec.message());
    // A keystroke is a frame of its own: it must not wait for the last one's acknowledgement.
    boost::system::error_code nodelay_ignored;
    stream.socket().set_option(tcp::no_delay(true), nodelay_ignored);
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // Server name indication is for names only, never for address literals.
        if (!is_ip_literal(target.host) &&
            !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
            co_return fail("cannot set the TLS server name");
        // Must be set before the handshake, which calls it. It also applies to address literals,
        // which skip the server name above.
        tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
        auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (impl.cancelled)
            co_return fail("cancelled");
        if (tec)
            co_return fail(tec.message());
    }
    // The WebSocket stream keeps timeouts of its own, and the TCP stream's deadline must be off or
    // it would cut the open connection.
    stream.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    // Protocols "a" and "b" become "a, b", the list form of the request header.
    std::string offered;
    for (const auto& p : options.protocols)
        offered += (offered.empty() ? "" : ", ") + p;
    // The stream stores the decorator, so it captures copies. The protocols are set after the
    // caller's headers and replace a header of the same name.
    ws.set_option(websocket::stream_base::decorator(
        [headers = options.headers, offered](websocket::request_type& req) {
            for (const auto& h : headers)
                req.set(h.name, h.value);
            if (!offered.empty())
                req.set(beast::http::field::sec_websocket_protocol, offered);
        }));
    ws.read_message_max(options.message_limit);
    websocket::response_type response;
    // "example.com" with port "8080" gives "example.com:8080", and without a port just the name. A
    // colon in the host marks an IPv6 literal, which needs brackets: "::1" with "443" gives
    // "[::1]:443".
    std::string host = target.host + (target.port.empty() ? "" : ":" + target.port);
    if (target.host.find(':') != std::string::npos)
        host = "[" + target.host + "]:" + target.port;
    auto [hec] = co_await ws.async_handshake(response, host, target.path, tuple_awaitable);
    if (impl.cancelled)
        co_return fail("cancelled");
    if (hec == websocket::error::upgrade_declined)
        co_return Status::failure("WebSocket upgrade refused: HTTP " +
                                  std::to_string(response.result_int()) + " " +
                                  std::string(response.reason()));
    if (hec)
        co_return fail(hec.message());
    // Beast calls this from within a read, so pings and pongs reach on_frame in order with the
    // messages. Close frames are left out because read_loop returns them. impl is held by
    // reference: the stream that stores the callback is itself part of it, and a shared_ptr would
    // form a cycle.
    ws.control_callback([&impl](websocket::frame_type kind, beast::string_view payload) {
        if (kind == websocket::frame_type::close || !impl.on_frame)
            return;
        impl.on_frame(
            {kind == websocket::frame_type::ping ? WsFrame::Kind::Ping : WsFrame::Kind::Pong,
             std::string(payload)});
    });
    co_return Status::success();
}

template <class Ws> asio::awaitable<void> write_loop(std::shared_ptr<WsClient::Impl> impl, Ws& ws) {
    while (!impl->queue.empty()) {
        // The frame moves into the coroutine because the write only refers to its bytes, and
        // Impl::end may empty the queue meanwhile.
        Outgoing out = std::move(impl->queue.front());
        impl->queue.pop_front();
        const auto& frame = out.frame;
        beast::error_code ec;
        switch (frame.kind) {
        case WsFrame::Kind::Text:
        case WsFrame::Kind::Binary: {
            ws.text(frame.kind == WsFrame::Kind::Text);
            auto buffer = asio::buffer(frame.data);
            auto [e, n] = co_await ws.async_write(buffer, tuple_awaitable);
            ec = e;
            break;
        }
        case WsFrame::Kind::Ping:
        case WsFrame::Kind::Pong: {
            websocket::ping_data payload(frame.data.begin(), frame.data.end());
            auto [e] = frame.kind == WsFrame::Kind::Ping
                           ? co_await ws.async_ping(payload, tuple_awaitable)
                           : co_await ws.async_pong(payload, tuple_awaitable);
            ec = e;
            break;
        }
        case WsFrame::Kind::Close: {
            impl->closed = true;
            websocket::close_reason reason;
            // Code 0 leaves the reason unset, and the close frame then goes out without a payload.
            if (frame.code != 0) {
                reason.code = frame.code;
                reason.reason = frame.data;
            }
            auto [e] = co_await ws.async_close(reason, tuple_awaitable);
            ec = e;
            break;
        }
        }
        // writing is still true here, so a send made from within done only queues its frame and
        // this loop picks it up. After a failed write the loop goes on, and each remaining frame
        // gets its own answer.
        out.done(ec ? Status::failure("WebSocket send failed: " + ec.message())
                    : Status::success());
    }
    // Nothing suspends between the empty-queue test and this line, so no frame can be queued in
    // between and left without a writer.
    impl->writing = false;
}

template <class Ws>
asio::awaitable<std::optional<WsFrame>> read_loop(std::shared_ptr<WsClient::Impl> impl, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        // Completes with one whole message, however many fragments it came in.
        auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
        if (ec) {
            std::optional<WsFrame> close;
            const auto& reason = ws.reason();
            if (reason.code != websocket::close_code::none)
                close = WsFrame{WsFrame::Kind::Close, std::string(reason.reason.c_str()),
                                static_cast<std::uint16_t>(reason.code)};
            // Releases what the callback captured, so one that holds a copy of the client does not
            // keep Impl alive.
            impl->on_frame = nullptr;
            impl->end();
            co_return close;
        }
        std::string data(static_cast<const char*>(buffer.data().data()), buffer.size());
        // async_read appends, so without this the next message would start with the bytes of this
        // one.
        buffer.consume(buffer.size());
        impl->on_frame(
            {ws.got_text() ? WsFrame::Kind::Text : WsFrame::Kind::Binary, std::move(data)});
    }
}

} // namespace

// The coroutine's own copies of impl, target and options stay alive while upgrade, which takes
// references, is suspended.
asio::awaitable<Status> WsClient::connect(WsTarget target, WsClientOptions options) {
    auto impl = impl_;
    auto connecting =
        std::visit([&](auto& ws) { return upgrade(*impl, ws, target, options); }, impl->ws);
    auto result = co_await std::move(connecting);
    // A failed connect is final: end leaves closed set, so later sends are refused.
    if (!result)
        impl->end();
    co_return result;
}

asio::awaitable<std::optional<WsFrame>> WsClient::read_all(std::function<void(WsFrame)> on_frame) {
    auto impl = impl_;
    impl->on_frame = std::move(on_frame);
    auto reading = std::visit([&](auto& ws) { return read_loop(impl, ws); }, impl->ws);
    co_return co_await std::move(reading);
}

void WsClient::send(WsFrame frame, std::function<void(Status)> done) {
    // Here done runs before send returns, so callers must be ready for that.
    if (impl_->closed) {
        done(Status::failure(closed_text));
        return;
    }
    // Set when the close is queued, not when it is written, so no frame can line up behind it.
    if (frame.kind == WsFrame::Kind::Close)
        impl_->closed = true;
    impl_->queue.push_back({std::move(frame), std::move(done)});
    if (impl_->writing)
        return;
    impl_->writing = true;
    std::visit(
        [&](auto& ws) {
            platform::spawn(ws.get_executor(), "a WebSocket client's writer",
                            write_loop(impl_, ws));
        },
        impl_->ws);
}

void WsClient::cancel() {
    // The flag reaches a connect that has no open socket yet, where closing alone would go
    // unnoticed.
    impl_->cancelled = true;
    impl_->end();
}

} // namespace tarvex::platform::http
