#include "platform/http/websocket.hpp"
#include "platform/http/websocket_accept.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

websocket::ping_data to_ping_data(std::string_view payload) {
    payload = payload.substr(0, websocket::ping_data::static_capacity);
    return websocket::ping_data(payload.data(), payload.size());
}
} // namespace

// Over the bare socket: the WebSocket stream bounds its own handshakes, and the timed stream's
// two timers would cost every idle connection half a kilobyte.
struct WebSocket::Impl {
    explicit Impl(asio::ip::tcp::socket s) : ws(std::move(s)) {}
    websocket::stream<asio::ip::tcp::socket> ws;
    beast::flat_buffer read_buffer;
};

asio::any_io_executor WebSocket::executor() const {
    return impl_->ws.get_executor();
}

asio::awaitable<Result<WsIncoming>> WebSocket::read() {
    auto& buf = impl_->read_buffer;
    auto [ec, n] = co_await impl_->ws.async_read(buf, tuple_awaitable);
    if (ec)
        co_return Result<WsIncoming>::failure(ec.message());
    WsIncoming m{impl_->ws.got_text(), beast::buffers_to_string(buf.data())};
    buf.consume(buf.size());
    buf.shrink_to_fit(); // an idle socket keeps no read storage
    co_return m;
}

asio::awaitable<bool> WebSocket::send_text(std::string_view data) {
    impl_->ws.text(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data), tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> WebSocket::send_binary(std::string_view data) {
    impl_->ws.binary(true);
    auto [ec, n] = co_await impl_->ws.async_write(asio::buffer(data), tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> WebSocket::ping(std::string_view payload) {
    auto [ec] = co_await impl_->ws.async_ping(to_ping_data(payload), tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> WebSocket::pong(std::string_view payload) {
    auto [ec] = co_await impl_->ws.async_pong(to_ping_data(payload), tuple_awaitable);
    co_return !ec;
}

asio::awaitable<bool> WebSocket::close(std::optional<std::uint16_t> code, std::string_view reason) {
    websocket::close_reason cr;
    if (code)
        cr = websocket::close_reason(static_cast<websocket::close_code>(*code),
                                     reason.substr(0, 123));
    auto [ec] = co_await impl_->ws.async_close(cr, tuple_awaitable);
    co_return !ec;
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
