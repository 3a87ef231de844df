// A local WebSocket echo server, plain or over TLS, for the page's WebSocket client.

#include "support/ws_echo.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <optional>

#include <nlohmann/json.hpp>

#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace tarvex::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Accepts connections on a free loopback port and serves each on a thread of its own, with
// blocking calls. The accept thread records every socket in the shared State, and the serving code
// answers one HTTP request or upgrades it and echoes messages, a few text words triggering special
// behaviour instead. The mutex guards the socket list, the stop flag and the open count. The
// destructor sets the flag, shuts the sockets down to unblock their threads, wakes the accept
// thread and joins them all.
struct WsEcho::State {
    asio::io_context ioc;
    tcp::acceptor acceptor{ioc, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)};
    std::thread accept_thread;
    std::mutex mutex;
    std::vector<std::shared_ptr<tcp::socket>> sockets;
    std::vector<std::thread> threads;
    std::uint16_t port = acceptor.local_endpoint().port();
    bool stopping = false;
    int open = 0; // connections whose serving has not ended
    std::optional<asio::ssl::context> tls;
};

namespace {

// Stream is the bare socket or the TLS stream around it; socket is the TCP connection beneath in
// both cases, needed to drop it without any closing exchange.
template <class Stream> void serve(Stream& stream, std::shared_ptr<tcp::socket> socket) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    http::read(stream, buffer, req, ec);
    if (ec)
        return;
    if (req.target() == "/page" && !websocket::is_upgrade(req)) {
        http::response<http::string_body> res{http::status::ok, req.version()};
        res.set(http::field::content_type, "text/html");
        res.body() = "<!doctype html><title>elsewhere</title><p>A page on another origin.</p>";
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
    }
    // An upgrade to /refuse gets this 403, and so does a plain request to any path but /page.
    if (req.target() == "/refuse" || !websocket::is_upgrade(req)) {
        http::response<http::string_body> res{http::status::forbidden, req.version()};
        res.body() = "no";
        res.prepare_payload();
        http::write(stream, res, ec);
        return;
    }
    websocket::stream<Stream&> ws(stream);
    std::string offered(req[http::field::sec_websocket_protocol]);
    // From "a, b" this takes "a". Without a comma find gives npos and the whole string is kept;
    // with no offer it stays empty and the answer names no protocol.
    std::string first = offered.substr(0, offered.find(','));
    ws.set_option(websocket::stream_base::decorator([first](websocket::response_type& res) {
        if (!first.empty())
            res.set(http::field::sec_websocket_protocol, first);
    }));
    // The request has already been read off the stream, so accept must be handed it rather than
    // read one itself.
    ws.accept(req, ec);
    if (ec)
        return;
    // The first message tells the client what its handshake carried: the full protocol offer, the
    // X-Test header and the target.
    nlohmann::json hello = {{"protocol", offered},
                            {"header", std::string(req["X-Test"])},
                            {"path", std::string(req.target())}};
    ws.text(true);
    ws.write(asio::buffer(hello.dump()), ec);
    for (;;) {
        beast::flat_buffer message;
        ws.read(message, ec);
        if (ec)
            return;
        std::string data = beast::buffers_to_string(message.data());
        bool text = ws.got_text();
        // The command words count only as text; the same bytes in a binary message are echoed.
        if (text && data == "close") {
            websocket::close_reason reason;
            reason.code = 4000;
            reason.reason = "bye";
            ws.close(reason, ec);
            // Reads on until the client's answer to the close ends the stream.
            beast::flat_buffer rest;
            ws.read(rest, ec);
            return;
        }
        if (text && data == "vanish") {
            // Closes the TCP connection with no close frame, so the client sees it break off.
            socket->close(ec);
            return;
        }
        if (text && data == "ping") {
            // A page gets no event for a ping, so the text sent after it shows that the client got
            // past the ping frame.
            ws.ping("p", ec);
            ws.text(true);
            ws.write(asio::buffer(std::string("pinged")), ec);
            continue;
        }
        // The echo keeps the kind of the message, text or binary.
        ws.text(text);
        ws.write(message.data(), ec);
        if (ec)
            return;
    }
}

void serve(WsEcho::State& s, std::shared_ptr<tcp::socket> socket) {
    if (!s.tls)
        return serve(*socket, socket);
    // The TLS stream only refers to the socket, so the destructor's shutdown of that socket also
    // ends a blocked TLS read.
    asio::ssl::stream<tcp::socket&> tls(*socket, *s.tls);
    beast::error_code ec;
    tls.handshake(asio::ssl::stream_base::server, ec);
    if (!ec)
        serve(tls, socket);
}

} // namespace

WsEcho::WsEcho() : state_(std::make_shared<State>()) {
    start();
}

WsEcho::WsEcho(Tls tls) : state_(std::make_shared<State>()) {
    // The context must be complete before start(), since the serving threads read it without the
    // lock.
    state_->tls.emplace(asio::ssl::context::tls_server);
    state_->tls->use_certificate_chain_file(tls.certificate_file);
    state_->tls->use_private_key_file(tls.key_file, asio::ssl::context::pem);
    start();
}

void WsEcho::start() {
    state_->accept_thread = std::thread([s = state_] {
        for (;;) {
            auto socket = std::make_shared<tcp::socket>(s->ioc);
            beast::error_code ec;
            s->acceptor.accept(*socket, ec);
            // Held from the stop check to the registration: a socket is either in the list before
            // the destructor walks it, or arrives after stopping is set and is dropped. None is
            // left blocked with its thread unjoined.
            std::lock_guard lock(s->mutex);
            if (ec || s->stopping)
                return;
            s->sockets.push_back(socket);
            ++s->open;
            s->threads.emplace_back([s, socket] {
                serve(*s, socket);
                std::lock_guard done(s->mutex);
                --s->open;
            });
        }
    });
}

WsEcho::~WsEcho() {
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
        beast::error_code ec;
        for (auto& socket : state_->sockets)
            socket->shutdown(tcp::socket::shutdown_both, ec);
    }
    // The accept thread blocks in accept: one last connection wakes it to see the stop.
    {
        beast::error_code ec;
        tcp::socket poke(state_->ioc);
        poke.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port()), ec);
    }
    state_->accept_thread.join();
    {
        beast::error_code ec;
        state_->acceptor.close(ec);
    }
    // The accept thread has been joined, so the list no longer grows and needs no lock. Holding it
    // would deadlock, as each thread takes the mutex once more before it ends.
    for (auto& thread : state_->threads)
        thread.join();
}

std::uint16_t WsEcho::port() const {
    return state_->port;
}

int WsEcho::connections() const {
    std::lock_guard lock(state_->mutex);
    // Sockets are never taken off the list, so this counts all connections accepted so far, ended
    // ones too.
    return static_cast<int>(state_->sockets.size());
}

int WsEcho::open_connections() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::string WsEcho::url(const std::string& path) const {
    // The TLS form uses the name localhost, which is what make_test_certificate puts in its
    // certificate by default.
    if (state_->tls)
        return "wss://localhost:" + std::to_string(port()) + path;
    return "ws://127.0.0.1:" + std::to_string(port()) + path;
}

} // namespace tarvex::test
