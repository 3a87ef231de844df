#include "shell/plugins/websocket.hpp"

#include "platform/runtime.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <map>
#include <memory>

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

// Bytes for the page travel as base64: a third larger, where a JSON array of numbers is
// about four times larger and slow to parse, and terminal output is the hot path.
json bytes_json(std::string_view data) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((data.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(data[k]); };
    for (; i + 2 < data.size(); i += 3) {
        unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += alphabet[(v >> 6) & 63];
        out += alphabet[v & 63];
    }
    if (i < data.size()) {
        unsigned v = byte(i) << 16 | (i + 1 < data.size() ? byte(i + 1) << 8 : 0u);
        out += alphabet[v >> 18];
        out += alphabet[(v >> 12) & 63];
        out += i + 1 < data.size() ? alphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// An outgoing frame and the page call waiting for it.
struct Outgoing {
    enum class Kind { Text, Binary, Ping, Pong, Close } kind;
    std::string data;
    websocket::close_reason close;
    Reply reply;
};

struct Connection {
    std::uint64_t id = 0;
    PageChannel channel;
    websocket::stream<beast::tcp_stream> ws{platform::runtime_executor()};
    std::deque<Outgoing> queue;
    bool writing = false;
    bool closed = false; // no more sends: the close was sent, received, or the link failed
};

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

asio::awaitable<void> write_all(std::shared_ptr<Connection> conn) {
    conn->writing = true;
    while (!conn->queue.empty()) {
        Outgoing out = std::move(conn->queue.front());
        conn->queue.pop_front();
        beast::error_code ec;
        switch (out.kind) {
        case Outgoing::Kind::Text:
        case Outgoing::Kind::Binary: {
            conn->ws.text(out.kind == Outgoing::Kind::Text);
            auto buffer = asio::buffer(out.data);
            auto [e, n] = co_await conn->ws.async_write(buffer, tuple_awaitable);
            ec = e;
            break;
        }
        case Outgoing::Kind::Ping:
        case Outgoing::Kind::Pong: {
            websocket::ping_data payload(out.data.begin(), out.data.end());
            auto [e] = out.kind == Outgoing::Kind::Ping
                           ? co_await conn->ws.async_ping(payload, tuple_awaitable)
                           : co_await conn->ws.async_pong(payload, tuple_awaitable);
            ec = e;
            break;
        }
        case Outgoing::Kind::Close: {
            conn->closed = true;
            auto [e] = co_await conn->ws.async_close(out.close, tuple_awaitable);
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

asio::awaitable<void> read_all(std::shared_ptr<Connection> conn) {
    beast::flat_buffer buffer;
    for (;;) {
        auto [ec, n] = co_await conn->ws.async_read(buffer, tuple_awaitable);
        if (ec) {
            json data = nullptr;
            const auto& reason = conn->ws.reason();
            // The peer's close frame, also when our own close was what read it (the read
            // then ends with another error).
            if (reason.code != websocket::close_code::none)
                data = {{"code", reason.code}, {"reason", std::string(reason.reason.c_str())}};
            beast::error_code ignored;
            beast::get_lowest_layer(conn->ws).socket().close(ignored);
            finish(conn, std::move(data));
            co_return;
        }
        std::string_view data(static_cast<const char*>(buffer.data().data()), buffer.size());
        if (conn->ws.got_text())
            conn->channel.send({{"type", "Text"}, {"data", data}});
        else
            conn->channel.send({{"type", "Binary"}, {"data", bytes_json(data)}});
        buffer.consume(buffer.size());
    }
}

struct Target {
    std::string host, port, path;
};

asio::awaitable<void> open(std::shared_ptr<Connection> conn, Target target,
                           std::vector<std::pair<std::string, std::string>> headers,
                           std::vector<std::string> protocols, Reply reply) {
    auto& stream = beast::get_lowest_layer(conn->ws);
    tcp::resolver resolver(platform::runtime_executor());
    auto [rec, endpoints] =
        co_await resolver.async_resolve(target.host, target.port, tuple_awaitable);
    if (rec) {
        reply.reject("WebSocket connection failed: " + rec.message());
        co_return;
    }
    stream.expires_after(std::chrono::seconds(30));
    auto [cec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
    if (cec) {
        reply.reject("WebSocket connection failed: " + cec.message());
        co_return;
    }
    stream.expires_never();
    conn->ws.set_option(websocket::stream_base::timeout::suggested(beast::role_type::client));
    std::string offered;
    for (const auto& p : protocols)
        offered += (offered.empty() ? "" : ", ") + p;
    conn->ws.set_option(
        websocket::stream_base::decorator([headers, offered](websocket::request_type& req) {
            for (const auto& [name, value] : headers)
                req.set(name, value);
            if (!offered.empty())
                req.set(beast::http::field::sec_websocket_protocol, offered);
        }));
    conn->ws.read_message_max(message_limit);
    conn->ws.control_callback([weak = std::weak_ptr<Connection>(conn)](websocket::frame_type kind,
                                                                       beast::string_view payload) {
        auto c = weak.lock();
        if (!c || kind == websocket::frame_type::close)
            return;
        c->channel.send({{"type", kind == websocket::frame_type::ping ? "Ping" : "Pong"},
                         {"data", bytes_json(payload)}});
    });
    websocket::response_type response;
    std::string host = target.host + (target.port.empty() ? "" : ":" + target.port);
    auto [hec] = co_await conn->ws.async_handshake(response, host, target.path, tuple_awaitable);
    if (hec) {
        std::string text = "WebSocket connection failed: " + hec.message();
        if (hec == websocket::error::upgrade_declined)
            text = "WebSocket upgrade refused: HTTP " + std::to_string(response.result_int()) +
                   " " + std::string(response.reason());
        beast::error_code ignored;
        stream.socket().close(ignored);
        reply.reject(text);
        co_return;
    }
    conn->id = next_id++;
    connections()[conn->id] = conn;
    reply.resolve(conn->id);
    co_await read_all(conn);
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
    if (parts->scheme == "wss") {
        // Built without a TLS library: refused plainly rather than sent in clear.
        call.reply.reject("WebSocket connection failed: wss is not supported: " + *url);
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
    target.host = parts->host;
    if (target.host.size() > 1 && target.host.front() == '[')
        target.host = target.host.substr(1, target.host.size() - 2);
    target.port = parts->port.empty() ? "80" : parts->port;
    target.path = (parts->path.empty() ? "/" : parts->path) +
                  (parts->query.empty() ? "" : "?" + parts->query);
    auto conn = std::make_shared<Connection>();
    conn->channel = *channel;
    asio::co_spawn(
        platform::runtime_executor(),
        open(conn, std::move(target), std::move(*headers), std::move(protocols), call.reply),
        asio::detached);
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
        if (!data.is_array() || data.size() > limit)
            return false;
        for (const auto& b : data) {
            if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255)
                return false;
            out.data.push_back(static_cast<char>(b.get<std::uint64_t>()));
        }
        return true;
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
            asio::co_spawn(platform::runtime_executor(), write_all(conn), asio::detached);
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
                beast::error_code ignored;
                beast::get_lowest_layer(conn->ws).socket().close(ignored);
                finish(conn, nullptr);
            }
        });
    };
    return plugin;
}

} // namespace tarvex::shell
