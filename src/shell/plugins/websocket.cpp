#include "shell/plugins/websocket.hpp"

#include "platform/base64.hpp"
#include "platform/runtime.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <deque>
#include <map>
#include <memory>
#include <set>
#include <variant>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
// Larger messages end the connection rather than the memory.
constexpr std::size_t message_limit = 64 * 1024 * 1024;

// An outgoing frame and the page call waiting for it.
struct Outgoing {
    enum class Kind { Text, Binary, Ping, Pong, Close } kind;
    std::string data;
    websocket::close_reason close;
    Reply reply;
};

using PlainWs = websocket::stream<beast::tcp_stream>;
using TlsWs = websocket::stream<beast::ssl_stream<beast::tcp_stream>>;

// The system's trusted certificates (OpenSSL's default paths, which SSL_CERT_FILE and
// SSL_CERT_DIR can point elsewhere), and the peer must prove it.
asio::ssl::context& tls_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context c(asio::ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(asio::ssl::verify_peer);
        return c;
    }();
    return context;
}

struct Connection {
    std::uint64_t id = 0;
    PageChannel channel;
    std::variant<PlainWs, TlsWs> ws;
    std::deque<Outgoing> queue;
    bool writing = false;
    bool closed = false; // no more sends: the close was sent, received, or the link failed
    bool gone = false;   // its document went while it was still connecting

    explicit Connection(bool tls)
        : ws(tls ? std::variant<PlainWs, TlsWs>(std::in_place_type<TlsWs>,
                                                platform::runtime_executor(), tls_context())
                 : std::variant<PlainWs, TlsWs>(std::in_place_type<PlainWs>,
                                                platform::runtime_executor())) {}
};

void close_socket(Connection& conn) {
    std::visit(
        [](auto& ws) {
            beast::error_code ignored;
            beast::get_lowest_layer(ws).socket().close(ignored);
        },
        conn.ws);
}

// Touched on the runtime's one thread only.
std::map<std::uint64_t, std::shared_ptr<Connection>>& connections() {
    static std::map<std::uint64_t, std::shared_ptr<Connection>> table;
    return table;
}
std::uint64_t next_id = 1;

void finish(const std::shared_ptr<Connection>& conn, json close_data) {
    if (connections().erase(conn->id) == 0)
        return;
    conn->closed = true;
    for (auto& out : conn->queue)
        out.reply.reject("WebSocket connection is closed");
    conn->queue.clear();
    conn->channel.send({{"type", "Close"}, {"data", std::move(close_data)}});
}

template <class Ws> asio::awaitable<void> write_all(std::shared_ptr<Connection> conn, Ws& ws) {
    conn->writing = true;
    while (!conn->queue.empty()) {
        Outgoing out = std::move(conn->queue.front());
        conn->queue.pop_front();
        beast::error_code ec;
        switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
            ws.text(out.kind == Outgoing::Kind::Text);
            auto buffer = asio::buffer(out.data);
            auto [e, n] = co_await ws.async_write(buffer, tuple_awaitable);
            ec = e;
            break;
        }
        case Outgoing::Kind::Ping:
        case Outgoing::Kind::Pong: {
            websocket::ping_data payload(out.data.begin(), out.data.end());
            auto [e] = out.kind == Outgoing::Kind::Ping
                           ? co_await ws.async_ping(payload, tuple_awaitable)
                           : co_await ws.async_pong(payload, tuple_awaitable);
            ec = e;
            break;
        }
        case Outgoing::Kind::Close: {
            conn->closed = true;
            auto [e] = co_await ws.async_close(out.close, tuple_awaitable);
            ec = e;
            break;
        }
        }
        if (ec)
            out.reply.reject("WebSocket send failed: " + ec.message());
        else
            out.reply.resolve(nullptr);
    }
    conn->writing = false;
}

template <class Ws> asio::awaitable<void> read_all(std::shared_ptr<Connection> conn, Ws& ws) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await ws.async_read(buffer, tuple_awaitable);
        if (ec) {
            json data = nullptr;
            const auto& reason = ws.reason();
            // The peer's close frame, also when our own close was what read it (the read
            // then ends with another error).
            if (reason.code != websocket::close_code::none)
                data = {{"code", reason.code}, {"reason", std::string(reason.reason.c_str())}};
            close_socket(*conn);
            finish(conn, std::move(data));
            co_return;
        }
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (ws.got_text())
            conn->channel.send({{"type", "Text"}, {"data", data}});
        else
            // As base64: a third larger, where a JSON array of numbers is about four times
            // larger and slow to parse, and terminal output is the hot path.
            // Base64 needs no escaping, so the JSON text is written directly.
            conn->channel.send_json_text(R"({"type":"Binary","data":")" + platform::base64(data) +
                                         R"("})");
        buffer.consume(buffer.size());
    }
}

struct Target {
    std::string host, port, path;
};

// Connections whose upgrade is under way, so a document that goes can stop them too.
std::set<std::shared_ptr<Connection>>& connecting() {
    static std::set<std::shared_ptr<Connection>> set;
    return set;
}

bool is_ip_literal(const std::string& host) {
    boost::system::error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
}

// TCP connect (and TLS handshake) within the time limit, then the upgrade; an error text
// when any step fails.
template <class Ws>
asio::awaitable<std::string>
upgrade(Connection& conn, Ws& ws, const Target& target,
        const std::vector<std::pair<std::string, std::string>>& headers,
        const std::vector<std::string>& protocols) {
    const std::string failed = "WebSocket connection failed: ";
    auto& stream = beast::get_lowest_layer(ws);
    tcp::resolver resolver(platform::runtime_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
    if (conn.gone)
        co_return failed + "the page went away";
    if (rec)
        co_return failed + rec.message();
    stream.expires_after(std::chrono::seconds(30));
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
    if (conn.gone)
        co_return failed + "the page went away";
    if (cec)
        co_return failed + cec.message();
    if constexpr (std::is_same_v<Ws, TlsWs>) {
        auto& tls = ws.next_layer();
        // Server name indication is for names only, never for address literals.
        if (!is_ip_literal(target.host) &&
            !SSL_set_tlsext_host_name(tls.native_handle(), target.host.c_str()))
            co_return failed + "cannot set the TLS server name";
        tls.set_verify_callback(asio::ssl::host_name_verification(target.host));
        auto [tec] = co_await tls.async_handshake(asio::ssl::stream_base::client, tuple_awaitable);
        if (conn.gone)
            co_return failed + "the page went away";
        if (tec)
            co_return failed + tec.message();
    }
    stream.expires_never();
    ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string offered;
    for (const auto& p : protocols)
        offered += (offered.empty() ? "" : ", ") + p;
    ws.set_option(
        websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
            for (const auto& [name, value] : headers)
                req.set(name, value);
            if (!offered.empty())
                req.set(beast::http::field::sec_websocket_protocol, offered);
        }));
    ws.read_message_max(message_limit);
    websocket::response_type response;
    std::string host = target.host + (target.port.empty() ? "" : ":" + target.port);
    if (target.host.find(':') != std::string::npos)
        host = "[" + target.host + "]:" + target.port;
    auto [hec] = co_await ws.async_handshake(response, host, target.path, tuple_awaitable);
    if (conn.gone)
        co_return failed + "the page went away";
    if (hec == websocket::error::upgrade_declined)
        co_return "WebSocket upgrade refused: HTTP " + std::to_string(response.result_int()) + " " +
            std::string(response.reason());
    if (hec)
        co_return failed + hec.message();
    co_return std::string();
}

template <class Ws>
asio::awaitable<void> open(std::shared_ptr<Connection> conn, Ws& ws, Target target,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::vector<std::string> protocols, Reply reply) {
    connecting().insert(conn);
    auto upgrading = upgrade(*conn, ws, target, headers, protocols); // bound first, for g++ 12
    std::string error = co_await std::move(upgrading);
    connecting().erase(conn);
    if (!error.empty()) {
        close_socket(*conn);
        reply.reject(error);
        co_return;
    }
    ws.control_callback([weak = std::weak_ptr<Connection>(conn)](websocket::frame_type kind,
                                                                 beast::string_view payload) {
        auto c = weak.lock();
        if (!c || kind == websocket::frame_type::close)
            return;
        c->channel.send({{"type", kind == websocket::frame_type::ping ? "Ping" : "Pong"},
                         {"data", platform::base64(payload)}});
    });
    conn->id = next_id++;
    connections()[conn->id] = conn;
    reply.resolve(conn->id);
    co_await read_all(conn, ws);
}

platform::Result<HeaderList> headers_of(const json& value) {
    if (auto list = header_list(value))
        return std::move(*list);
    return platform::Result<HeaderList>::failure(
        "Invalid argument config.headers for command connect: expected string names and "
        "values");
}

void connect(Call& call) {
    auto url = string_arg(call, "url");
    auto channel = channel_arg(call, "onMessage");
    if (!url || !channel) {
        call.reply.reject(!url ? url.error() : channel.error());
        return;
    }
    auto parts = parse_url(*url);
    if (!parts || (parts->scheme != "ws" && parts->scheme != "wss") || parts->host.empty()) {
        call.reply.reject("Invalid WebSocket address: " + *url);
        return;
    }
    json config = call.args.value("config", json::object());
    if (!config.is_object())
        config = json::object();
    auto headers = headers_of(config.value("headers", json()));
    if (!headers) {
        call.reply.reject(headers.error());
        return;
    }
    std::vector<std::string> protocols;
    for (const auto& p : config.value("protocols", json::array())) {
        if (!p.is_string() || p.get<std::string>().empty() ||
            p.get<std::string>().find_first_of(", \r\n\t") != std::string::npos) {
            call.reply.reject("Invalid argument config.protocols for command connect: expected "
                              "sub-protocol tokens");
            return;
        }
        protocols.push_back(p.get<std::string>());
    }
    Target target;
    target.host = bare_host(*parts);
    bool tls = parts->scheme == "wss";
    target.port = !parts->port.empty() ? parts->port : tls ? "443" : "80";
    target.path = (parts->path.empty() ? "/" : parts->path) +
                  (parts->query.empty() ? "" : "?" + parts->query);
    auto conn = std::make_shared<Connection>(tls);
    conn->channel = *channel;
    std::visit(
        [&](auto& ws) {
            asio::co_spawn(platform::runtime_executor(),
                           open(conn, ws, std::move(target), std::move(*headers),
                                std::move(protocols), call.reply),
                           asio::detached);
        },
        conn->ws);
}

platform::Result<Outgoing> outgoing_of(const Call& call) {
    using R = platform::Result<Outgoing>;
    auto it = call.args.find("message");
    const std::string bad = "Invalid argument message for command send: expected {type: "
                            "\"Text\"|\"Binary\"|\"Ping\"|\"Pong\"|\"Close\", data}";
    if (it == call.args.end() || !it->is_object() || !it->contains("type") ||
        !(*it)["type"].is_string())
        return R::failure(bad);
    const json& m = *it;
    std::string type = m["type"];
    json data = m.value("data", json());
    Outgoing out;
    auto bytes = [&](std::size_t limit) -> bool {
        if (data.is_null() && limit < message_limit)
            return true;
        auto read = byte_array(data, limit);
        if (read)
            out.data = std::move(*read);
        return read.has_value();
    };
    if (type == "Text" && data.is_string()) {
        out.kind = Outgoing::Kind::Text;
        out.data = data.get<std::string>();
    } else if (type == "Binary" && bytes(message_limit)) {
        out.kind = Outgoing::Kind::Binary;
    } else if ((type == "Ping" || type == "Pong") && bytes(125)) {
        out.kind = type == "Ping" ? Outgoing::Kind::Ping : Outgoing::Kind::Pong;
    } else if (type == "Close") {
        out.kind = Outgoing::Kind::Close;
        if (!data.is_null()) {
            if (!data.is_object() || !data.contains("code") || !data["code"].is_number_unsigned())
                return R::failure(bad);
            auto code = data["code"].get<std::uint64_t>();
            std::string reason = data.value("reason", std::string());
            // Codes a peer may send (1000 to 4999, less those kept for the protocol itself).
            if (code < 1000 || code > 4999 || code == 1004 || code == 1005 || code == 1006 ||
                code == 1015 || reason.size() > 123)
                return R::failure(bad);
            out.close.code = static_cast<std::uint16_t>(code);
            out.close.reason = reason;
        }
    } else {
        return R::failure(bad);
    }
    return out;
}

void send(Call& call) {
    auto id = id_arg(call, "id");
    auto out = outgoing_of(call);
    if (!id || !out) {
        call.reply.reject(!id ? id.error() : out.error());
        return;
    }
    out->reply = call.reply;
    asio::post(platform::runtime_executor(), [id = *id, out = std::move(*out)]() mutable {
        auto it = connections().find(id);
        // Ids are handed out in order: a smaller one not in the table has closed.
        if (it == connections().end() && id >= next_id) {
            out.reply.reject("WebSocket connection " + std::to_string(id) + " not found");
            return;
        }
        auto conn = it == connections().end() ? nullptr : it->second;
        if (!conn || conn->closed) {
            out.reply.reject("WebSocket connection is closed");
            return;
        }
        if (out.kind == Outgoing::Kind::Close)
            conn->closed = true;
        conn->queue.push_back(std::move(out));
        if (!conn->writing)
            std::visit(
                [&](auto& ws) {
                    asio::co_spawn(platform::runtime_executor(), write_all(conn, ws),
                                   asio::detached);
                },
                conn->ws);
    });
}

const char* page_script = R"JS(
  D.websocket = (function () {
    function bytes(data) {
      if (data instanceof ArrayBuffer) data = new Uint8Array(data);
      else if (ArrayBuffer.isView(data) && !(data instanceof Uint8Array))
        data = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
      return Array.from(data);
    }
    function unbase64(text) {
      // The engine's own decoder where it has one: terminal output is the hot path.
      if (Uint8Array.fromBase64) return Uint8Array.fromBase64(text);
      var raw = atob(text), out = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) out[i] = raw.charCodeAt(i);
      return out;
    }
    function message(m) {
      if (typeof m === 'string') return { type: 'Text', data: m };
      if (m instanceof ArrayBuffer || ArrayBuffer.isView(m)) return { type: 'Binary', data: bytes(m) };
      if (m && (m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong'))
        return { type: m.type, data: m.data == null ? [] : bytes(m.data) };
      return m;
    }
    function connect(url, options, onMessage) {
      if (typeof options === 'function') { onMessage = options; options = undefined; }
      options = options || {};
      var id = D.callback(function (m) {
        if (m.type === 'Binary' || m.type === 'Ping' || m.type === 'Pong')
          m = { type: m.type, data: unbase64(m.data) };
        if (m.type === 'Close') D.uncallback(id);
        if (onMessage) onMessage(m);
      });
      var headers = options.headers;
      if (typeof Headers !== 'undefined' && headers instanceof Headers)
        headers = Array.from(headers.entries());
      return D.invoke('plugin:websocket|connect', {
        url: url, onMessage: id,
        config: { protocols: options.protocols || [], headers: headers || {} }
      }).then(function (cid) {
        return {
          id: cid,
          send: function (m) {
            return D.invoke('plugin:websocket|send', { id: cid, message: message(m) });
          },
          close: function (code, reason) {
            var data = code === undefined ? null : { code: code, reason: reason || '' };
            return D.invoke('plugin:websocket|send', { id: cid, message: { type: 'Close', data: data } });
          }
        };
      }, function (error) { D.uncallback(id); throw error; });
    }
    return { connect: connect };
  })();
)JS";

} // namespace

Plugin websocket_plugin() {
    Plugin plugin;
    plugin.name = "websocket";
    plugin.commands = {{"connect", connect}, {"send", send}};
    plugin.page_script = page_script;
    plugin.document_gone = [](std::uint64_t window_id) {
        // Queued behind any call the old document made, so its connections are all there.
        asio::post(platform::runtime_executor(), [window_id] {
            std::vector<std::shared_ptr<Connection>> gone;
            for (const auto& [id, conn] : connections())
                if (conn->channel.target.window_id == window_id)
                    gone.push_back(conn);
            for (const auto& conn : gone) {
                close_socket(*conn);
                finish(conn, nullptr);
            }
            for (const auto& conn : connecting())
                if (conn->channel.target.window_id == window_id) {
                    conn->gone = true;
                    close_socket(*conn);
                }
        });
    };
    return plugin;
}

} // namespace tarvex::shell
