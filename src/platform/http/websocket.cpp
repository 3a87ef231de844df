// A server-side WebSocket over Beast: accepted, read message by message, sent in batches.

#include "platform/http/websocket.hpp"
#include "platform/http/gathering_socket.hpp"
#include "platform/http/websocket_accept.hpp"
#include "platform/http/websocket_frame.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

#include <tuple>

namespace tarvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Status failure(boost::system::error_code ec) {
    return Status::failure(ec.message());
}

bool is_data(WsMessageKind kind) {
    return kind == WsMessageKind::Text || kind == WsMessageKind::Binary ||
           kind == WsMessageKind::Framed;
}

constexpr std::size_t max_header = sizeof(FrameHeader::bytes);

websocket::ping_data to_ping_data(std::string_view payload) {
    payload = payload.substr(0, websocket::ping_data::static_capacity);
    return websocket::ping_data(payload.data(), payload.size());
}
} // namespace

// Over the bare socket (through the gathering layer): the WebSocket stream bounds its own
// handshakes, and the timed stream's two timers would cost every idle connection half a
// kilobyte.
struct WebSocket::Impl {
    explicit Impl(asio::ip::tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<GatheringSocket> ws;
    beast::flat_buffer read_buffer;
};

asio::any_io_executor WebSocket::executor() const {
    return impl_->ws.get_executor();
}

asio::awaitable<Result<WsIncoming>> WebSocket::read() {
    auto& ws = impl_->ws;
    auto& buf = impl_->read_buffer;
    // A read sets aside room for the message before anything has come, and an idle socket
    // would hold that room (one frame's worth) for as long as it waits. So the first read asks
    // for one byte, and the rest of the message follows in the room it needs.
    auto [ec, n] = co_await ws.async_read_some(buf, 1, tuple_awaitable);
    while (!ec && !ws.is_message_done())
        std::tie(ec, n) = co_await ws.async_read_some(buf, 0, tuple_awaitable);
    if (ec)
        co_return Result<WsIncoming>::failure(ec.message());
    WsIncoming m{ws.got_text(), beast::buffers_to_string(buf.data())};
    buf.consume(buf.size());
    buf.shrink_to_fit(); // an idle socket keeps no read storage
    co_return m;
}

asio::awaitable<Status> WebSocket::send(std::span<const WsOutgoing> messages) {
    auto& ws = impl_->ws;
    auto& socket = ws.next_layer();
    bool unflushed = false;
    for (std::size_t i = 0; i < messages.size();) {
        // Nothing may follow a close frame, ours or the answer to the peer's; Beast would
        // refuse the same way.
        if (!ws.is_open())
            co_return failure(asio::error::operation_aborted);
        const WsOutgoing& first = messages[i];
        if (is_data(first.kind)) {
            // Data messages are framed here, straight into the bytes the socket has pending.
            std::size_t end = i;
            std::size_t bytes = 0;
            for (; end < messages.size() && is_data(messages[end].kind); ++end)
                bytes += max_header + messages[end].data.size();
            socket.reserve(bytes);
            for (; i < end; ++i) {
                const WsOutgoing& m = messages[i];
                if (m.kind == WsMessageKind::Framed) {
                    socket.append(m.data.data(), m.data.size());
                    continue;
                }
                const auto h = frame_header(
                    m.kind == WsMessageKind::Text ? opcode_text : opcode_binary, m.data.size());
                socket.append(h.bytes.data(), h.size);
                socket.append(m.data.data(), m.data.size());
            }
            unflushed = true;
            continue;
        }
        // Control frames go through Beast, which keeps the state of the connection. Its frame
        // lands behind the data already pending, and its write completes once that is out too.
        boost::system::error_code ec;
        switch (first.kind) {
        case WsMessageKind::Ping:
            std::tie(ec) = co_await ws.async_ping(to_ping_data(first.data), tuple_awaitable);
            break;
        case WsMessageKind::Pong:
            std::tie(ec) = co_await ws.async_pong(to_ping_data(first.data), tuple_awaitable);
            break;
        default: {
            websocket::close_reason cr;
            if (first.close_code)
                cr = websocket::close_reason(static_cast<websocket::close_code>(*first.close_code),
                                             first.data.substr(0, 123));
            std::tie(ec) = co_await ws.async_close(cr, tuple_awaitable);
        }
        }
        if (ec)
            co_return failure(ec);
        unflushed = false;
        ++i;
    }
    if (unflushed) {
        auto [ec, n] = co_await socket.async_flush(tuple_awaitable);
        if (ec)
            co_return failure(ec);
    }
    co_return Status::success();
}

asio::awaitable<Status> WebSocket::send_one(WsOutgoing message) {
    co_return co_await send(std::span(&message, 1));
}

asio::awaitable<Status> WebSocket::send_text(std::string_view data) {
    return send_one({WsMessageKind::Text, data, {}});
}

asio::awaitable<Status> WebSocket::send_binary(std::string_view data) {
    return send_one({WsMessageKind::Binary, data, {}});
}

asio::awaitable<Status> WebSocket::ping(std::string_view payload) {
    return send_one({WsMessageKind::Ping, payload, {}});
}

asio::awaitable<Status> WebSocket::pong(std::string_view payload) {
    return send_one({WsMessageKind::Pong, payload, {}});
}

asio::awaitable<Status> WebSocket::close(std::optional<std::uint16_t> code,
                                         std::string_view reason) {
    return send_one({WsMessageKind::Close, reason, code});
}

namespace detail {

asio::awaitable<std::optional<WebSocket>>
accept_websocket_stream(beast::tcp_stream stream,
                        beast::http::request<beast::http::string_body> req,
                        std::vector<Header> response_headers, std::size_t message_limit) {
    stream.expires_never();
    auto impl = std::make_shared<WebSocket::Impl>(stream.release_socket());
    auto& ws = impl->ws;
    // No idle time-out and no pings of our own; the handshake (and the closing one) is
    // still bounded so a silent peer cannot hold a close forever.
    websocket::stream_base::timeout timeouts{std::chrono::seconds(30),
                                             websocket::stream_base::none(), false};
    ws.set_option(timeouts);
    ws.read_message_max(message_limit);
    ws.set_option(websocket::stream_base::decorator(
        [headers = std::move(response_headers)](websocket::response_type& res) {
            res.erase(beast::http::field::server);
            for (const auto& h : headers)
                res.set(h.name, h.value);
        }));
    auto [ec] = co_await ws.async_accept(req, tuple_awaitable);
    if (ec)
        co_return std::nullopt;
    ws.set_option(websocket::stream_base::decorator([](websocket::response_type&) {}));
    co_return WebSocket(std::move(impl));
}

} // namespace detail

} // namespace tarvex::platform::http
