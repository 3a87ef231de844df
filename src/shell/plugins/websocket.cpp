// The "websocket" group: the page's WebSocket connections, on the connections' thread.
#include "shell/plugins/websocket.hpp"

#include "platform/base64.hpp"
#include "platform/http/ws_client.hpp"
#include "platform/runtime.hpp"
#include "shell/scripts.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/post.hpp>
#include <glib.h>

#include <map>
#include <memory>
#include <optional>
#include <set>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::WsClient;
using platform::http::WsFrame;

// Larger messages end the connection rather than the memory.
constexpr std::size_t message_limit = 64 * 1024 * 1024;

// Shared by the coroutine that runs it and by whichever container lists it, so taking it out of a
// container never destroys it in mid-operation. The id stays 0 until the upgrade succeeds, and
// real ids start at 1.
struct Connection {
    std::uint64_t id = 0;
    PageChannel channel;
    WsClient client;
    bool gone = false; // its document went while it was still connecting

    // tls is null for plain ws. Otherwise it points into Sockets, which the open coroutine keeps
    // alive through its own shared pointer.
    Connection(asio::ssl::context* tls) : client(platform::connections_executor(), tls) {}
};

// The plugin's connections, touched on the connections' thread only.
struct Sockets {
    // An entry here means the page has not been sent Close yet; finish relies on that.
    std::map<std::uint64_t, std::shared_ptr<Connection>> open;
    // Those whose upgrade is under way, so a document that goes can stop them too.
    std::set<std::shared_ptr<Connection>> connecting;
    // Only ever counts up and no id is reused, which lets send tell a closed connection from one
    // that never existed.
    std::uint64_t next_id = 1;
    // Made on the first wss address, so a run without one never reads the trust store.
    std::optional<asio::ssl::context> tls;
};
using SocketsPtr = std::shared_ptr<Sockets>;

// Removes the connection and tells the page, at most once. Both the end of reading in open and
// document_gone get here for the same connection; whichever erases the entry first sends Close,
// and the other finds nothing and returns.
void finish(Sockets& sockets, const std::shared_ptr<Connection>& conn, json close_data) {
    if (sockets.open.erase(conn->id) == 0)
        return;
    conn->channel.send({{"type", "Close"}, {"data", std::move(close_data)}});
}

void deliver(const PageChannel& channel, WsFrame frame) {
    switch (frame.kind) {
    case WsFrame::Kind::Text:
        channel.send({{"type", "Text"}, {"data", std::move(frame.data)}});
        break;
    case WsFrame::Kind::Binary:
        // As base64: a third larger, where a JSON array of numbers is about four times
        // larger and slow to parse, and terminal output is the hot path.
        // Base64 needs no escaping, so the JSON text is written directly, in one piece.
        {
            // The reserve covers the head, the payload and the two closing characters, so the
            // appends need not regrow the string: 3 bytes of data make 4 of base64, in all 25 + 4
            // + 2 = 31.
            static constexpr std::string_view head = R"({"type":"Binary","data":")";
            std::string text;
            text.reserve(head.size() + platform::base64_size(frame.data.size()) + 2);
            text += head;
            platform::append_base64(text, frame.data);
            text += R"("})";
            channel.send_json_text(std::move(text));
        }
        break;
    case WsFrame::Kind::Ping:
    case WsFrame::Kind::Pong:
        channel.send({{"type", frame.kind == WsFrame::Kind::Ping ? "Ping" : "Pong"},
                      {"data", platform::base64(frame.data)}});
        break;
    // Not passed on here: finish reports the close once read_all has ended, so the page hears of
    // it once and after the last message.
    case WsFrame::Kind::Close:
        break;
    }
}

asio::awaitable<void> open(SocketsPtr sockets, std::shared_ptr<Connection> conn,
                           platform::http::WsTarget target, platform::http::WsClientOptions options,
                           Reply reply) {
    platform::require_connections_thread("websocket open");
    auto connecting = conn->client.connect(std::move(target), std::move(options));
    auto connected = co_await std::move(connecting);
    sockets->connecting.erase(conn);
    if (conn->gone) {
        reply.reject("WebSocket connection failed: the page went away");
        co_return;
    }
    if (!connected) {
        reply.reject(connected.error());
        co_return;
    }
    conn->id = sockets->next_id++;
    sockets->open[conn->id] = conn;
    g_debug("websocket: connection %llu open", static_cast<unsigned long long>(conn->id));
    reply.resolve(conn->id);
    auto reading = conn->client.read_all(
        [channel = conn->channel](WsFrame frame) { deliver(channel, std::move(frame)); });
    auto close = co_await std::move(reading);
    json data = nullptr;
    if (close)
        data = {{"code", close->code}, {"reason", close->data}};
    g_debug("websocket: connection %llu closed", static_cast<unsigned long long>(conn->id));
    finish(*sockets, conn, std::move(data));
}

void connect(const SocketsPtr& sockets, Call& call) {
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
    auto headers = headers_value("connect", config.value("headers", json()), "config.headers");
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
    platform::http::WsTarget target;
    target.tls = parts->scheme == "wss";
    target.host = bare_host(*parts);
    target.port = !parts->port.empty() ? parts->port : target.tls ? "443" : "80";
    target.path = (parts->path.empty() ? "/" : parts->path) +
                  (parts->query.empty() ? "" : "?" + parts->query);
    platform::http::WsClientOptions options;
    for (auto& [name, value] : *headers)
        options.headers.push_back({std::move(name), std::move(value)});
    options.protocols = std::move(protocols);
    options.message_limit = message_limit;
    asio::post(platform::connections_executor(), [sockets, target = std::move(target),
                                                  options = std::move(options), channel = *channel,
                                                  reply = call.reply]() mutable {
        platform::require_connections_thread("websocket connect");
        if (target.tls && !sockets->tls)
            sockets->tls.emplace(platform::http::system_trust_tls_context());
        auto conn = std::make_shared<Connection>(target.tls ? &*sockets->tls : nullptr);
        conn->channel = channel;
        // Now, not when the task starts: a document_gone queued meanwhile must find it.
        sockets->connecting.insert(conn);
        platform::spawn(platform::connections_executor(), "a WebSocket connection of the page",
                        open(sockets, conn, std::move(target), std::move(options), reply));
    });
}

// Builds the frame to send from the page's message. A missing field, an unknown type or data of
// the wrong shape all end in the same error text.
platform::Result<WsFrame> outgoing_of(const Call& call) {
    using R = platform::Result<WsFrame>;
    auto it = call.args.find("message");
    const std::string bad = "Invalid argument message for command send: expected {type: "
                            "\"Text\"|\"Binary\"|\"Ping\"|\"Pong\"|\"Close\", data}";
    if (it == call.args.end() || !it->is_object() || !it->contains("type") ||
        !(*it)["type"].is_string())
        return R::failure(bad);
    const json& m = *it;
    std::string type = m["type"];
    json data = m.value("data", json());
    WsFrame out;
    // Fills the payload from a byte array of at most limit bytes. With the small limit of Ping and
    // Pong, null data means an empty payload; for Binary, null goes to byte_array like any other
    // value.
    auto bytes = [&](std::size_t limit) -> bool {
        if (data.is_null() && limit < message_limit)
            return true;
        auto read = byte_array(data, limit);
        if (read)
            out.data = std::move(*read);
        return read.has_value();
    };
    if (type == "Text" && data.is_string()) {
        out.kind = WsFrame::Kind::Text;
        out.data = data.get<std::string>();
    } else if (type == "Binary" && bytes(message_limit)) {
        // The 125 for Ping and Pong below is the protocol's cap on a control frame's payload.
        out.kind = WsFrame::Kind::Binary;
    } else if ((type == "Ping" || type == "Pong") && bytes(125)) {
        out.kind = type == "Ping" ? WsFrame::Kind::Ping : WsFrame::Kind::Pong;
    } else if (type == "Close") {
        out.kind = WsFrame::Kind::Close;
        // A Close without data keeps the code WsFrame starts with.
        if (!data.is_null()) {
            if (!data.is_object() || !data.contains("code") || !data["code"].is_number_unsigned())
                return R::failure(bad);
            // Read at full width and narrowed only after the range check: 66536 cut to 16 bits
            // would pass as 1000.
            auto code = data["code"].get<std::uint64_t>();
            // At most 123 bytes, since the two bytes of the code share the 125 of a control frame.
            std::string reason = data.value("reason", std::string());
            // Codes a peer may send (1000 to 4999, less those kept for the protocol itself).
            if (code < 1000 || code > 4999 || code == 1004 || code == 1005 || code == 1006 ||
                code == 1015 || reason.size() > 123)
                return R::failure(bad);
            out.code = static_cast<std::uint16_t>(code);
            out.data = reason;
        }
    } else {
        return R::failure(bad);
    }
    return out;
}

// The id can be looked up only on the connections' thread, so an unknown or closed connection is
// reported from the posted task and not here.
void send(const SocketsPtr& sockets, Call& call) {
    auto id = id_arg(call, "id");
    auto out = outgoing_of(call);
    if (!id || !out) {
        call.reply.reject(!id ? id.error() : out.error());
        return;
    }
    asio::post(platform::connections_executor(), [sockets, id = *id, out = std::move(*out),
                                                  reply = call.reply]() mutable {
        platform::require_connections_thread("websocket send");
        auto it = sockets->open.find(id);
        // With next_id at 4, a missing 2 has closed and a missing 7 was never given out.
        if (it == sockets->open.end()) {
            // Ids are handed out in order: a smaller one not in the table has closed.
            reply.reject(id >= sockets->next_id
                             ? "WebSocket connection " + std::to_string(id) + " not found"
                             : "WebSocket connection is closed");
            return;
        }
        // The page is answered once the client reports the outcome. Sending Close does not remove
        // the entry; that happens when reading ends.
        it->second->client.send(std::move(out), [reply](platform::Status sent) {
            if (sent)
                reply.resolve(nullptr);
            else
                reply.reject(sent.error());
        });
    });
}

} // namespace

// The handlers and the document_gone hook share one Sockets, which lives as long as any of them or
// any running connection.
Plugin websocket_plugin() {
    auto sockets = std::make_shared<Sockets>();
    Plugin plugin;
    plugin.name = "websocket";
    plugin.commands = {{"connect", [sockets](Call& call) { connect(sockets, call); }},
                       {"send", [sockets](Call& call) { send(sockets, call); }}};
    plugin.page_script = scripts::websocket;
    plugin.document_gone = [sockets](std::uint64_t window_id) {
        // Queued behind any call the old document made, so its connections are all there.
        asio::post(platform::connections_executor(), [sockets, window_id] {
            platform::require_connections_thread("websocket document_gone");
            // Collected first because finish erases from the table, which would invalidate the
            // iterator of a loop over it.
            std::vector<std::shared_ptr<Connection>> gone;
            for (const auto& [id, conn] : sockets->open)
                if (conn->channel.target.window_id == window_id)
                    gone.push_back(conn);
            for (const auto& conn : gone) {
                conn->client.cancel();
                finish(*sockets, conn, nullptr);
            }
            for (const auto& conn : sockets->connecting)
                if (conn->channel.target.window_id == window_id) {
                    // Set before the cancel and left in the set: open removes the entry itself
                    // when connect returns, and then sees the flag.
                    conn->gone = true;
                    conn->client.cancel();
                }
        });
    };
    return plugin;
}

} // namespace tarvex::shell
