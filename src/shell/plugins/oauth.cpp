#include "shell/plugins/oauth.hpp"

#include "platform/runtime.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <set>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using nlohmann::json;
using error_code = boost::system::error_code;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t head_limit = 16 * 1024;
// Long enough for any browser to send its request, short enough that an idle or trickling
// connection cannot sit on the listener.
constexpr auto head_timeout = std::chrono::seconds(10);
constexpr auto answer_timeout = std::chrono::seconds(5);
// Browsers open connections ahead of need that may never carry a request, so a few may wait
// side by side; more than that is not a browser.
constexpr std::size_t connection_limit = 8;

const char* default_text = "You can close this page and return to the application.";

struct Conn {
    tcp::socket socket;
    asio::steady_timer timer;
    explicit Conn(tcp::socket s) : socket(std::move(s)), timer(socket.get_executor()) {}
};

struct Listener {
    std::uint16_t port = 0;
    std::uint64_t window_id = 0;
    AppHandle app;
    std::string page_answer;
    tcp::acceptor acceptor{platform::runtime_executor()};
    std::set<std::shared_ptr<Conn>> waiting;
    bool closed = false;
};

// Touched on the runtime's one thread only.
std::map<std::uint16_t, std::shared_ptr<Listener>>& listeners() {
    static std::map<std::uint16_t, std::shared_ptr<Listener>> table;
    return table;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

std::string answer(unsigned status, std::string_view reason, std::string_view type,
                   std::string_view body, std::string_view extra = {}) {
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) + "\r\n";
    out += "Content-Type: " + std::string(type) + "\r\n";
    out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    out += "Cache-Control: no-store\r\nConnection: close\r\n";
    out += extra;
    out += "\r\n";
    out += body;
    return out;
}

std::string refusal(unsigned status, std::string_view reason, std::string_view extra = {}) {
    return answer(status, reason, "text/plain; charset=utf-8", reason, extra);
}

std::string page_answer(std::string_view text) {
    std::string body = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Return to the "
                       "application</title></head><body style=\"font-family: sans-serif; "
                       "text-align: center; margin-top: 20vh\"><p>" +
                       html_escape(text) + "</p></body></html>";
    return answer(200, "OK", "text/html; charset=utf-8", body);
}

void close_listener(const std::shared_ptr<Listener>& l) {
    if (l->closed)
        return;
    l->closed = true;
    error_code ignored;
    l->acceptor.close(ignored);
    for (const auto& c : l->waiting) {
        c->socket.close(ignored);
        c->timer.cancel();
    }
    l->waiting.clear();
    auto it = listeners().find(l->port);
    if (it != listeners().end() && it->second == l)
        listeners().erase(it);
}

// After the time the connection is closed, whatever it is waiting for.
void arm(const std::shared_ptr<Conn>& c, std::chrono::steady_clock::duration limit) {
    c->timer.expires_after(limit);
    c->timer.async_wait([weak = std::weak_ptr<Conn>(c)](error_code ec) {
        auto conn = weak.lock();
        if (ec || !conn)
            return;
        error_code ignored;
        conn->socket.close(ignored);
    });
}

asio::awaitable<void> respond(std::shared_ptr<Conn> c, std::string bytes) {
    arm(c, answer_timeout);
    auto buffer = asio::buffer(bytes);
    auto [wec, n] = co_await asio::async_write(c->socket, buffer, tuple_awaitable);
    error_code ignored;
    if (!wec) {
        c->socket.shutdown(tcp::socket::shutdown_send, ignored);
        // Closing with unread bytes pending resets the connection, and the client may lose
        // the answer; read until it closes its side (or the timer ends it).
        std::array<char, 1024> sink;
        for (;;) {
            auto [ec, m] = co_await c->socket.async_read_some(asio::buffer(sink), tuple_awaitable);
            if (ec)
                break;
        }
    }
    c->timer.cancel();
    c->socket.close(ignored);
}

struct RequestLine {
    std::string method, target;
};

bool token_char(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

platform::Result<RequestLine> parse_request_line(std::string_view line) {
    using R = platform::Result<RequestLine>;
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return R::failure("malformed request line");
    RequestLine out{std::string(line.substr(0, first)),
                    std::string(line.substr(first + 1, second - first - 1))};
    std::string_view version = line.substr(second + 1);
    if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), token_char))
        return R::failure("malformed request method");
    if (version.size() != 8 || !version.starts_with("HTTP/1.") || !std::isdigit(version[7]))
        return R::failure("unsupported protocol version");
    if (out.target.empty() || out.target.front() != '/' ||
        !std::all_of(out.target.begin(), out.target.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return R::failure("malformed request target");
    return out;
}

// The redirect could not be read: the page hears why, and the flow is over.
void fail(const std::shared_ptr<Listener>& l, const std::string& reason) {
    l->app.emit("oauth://invalid-url", reason);
    close_listener(l);
}

asio::awaitable<void> serve(std::shared_ptr<Listener> l, std::shared_ptr<Conn> c) {
    arm(c, head_timeout);
    std::string head;
    std::array<char, 4096> chunk;
    std::size_t end = std::string::npos;
    for (;;) {
        auto [ec, n] = co_await c->socket.async_read_some(asio::buffer(chunk), tuple_awaitable);
        if (ec || l->closed) {
            // Closed, idle too long, or another connection's request ended the listener.
            l->waiting.erase(c);
            error_code ignored;
            c->socket.close(ignored);
            c->timer.cancel();
            co_return;
        }
        head.append(chunk.data(), n);
        // Empty lines before a request line are allowed and mean nothing.
        while (head.starts_with("\r\n"))
            head.erase(0, 2);
        end = head.find("\r\n\r\n");
        if (end != std::string::npos || head.size() >= head_limit)
            break;
    }
    l->waiting.erase(c);
    if (end == std::string::npos || end + 4 > head_limit) {
        fail(l, "Invalid redirect request: the request head is larger than " +
                    std::to_string(head_limit) + " bytes");
        co_await respond(c, refusal(431, "Request Header Fields Too Large"));
        co_return;
    }
    auto line = parse_request_line(std::string_view(head).substr(0, head.find("\r\n")));
    std::string url;
    if (line)
        url = "http://127.0.0.1:" + std::to_string(l->port) + line->target;
    if (!line || !parse_url(url)) {
        fail(l, "Invalid redirect request: " +
                    (line ? "the address " + url + " cannot be parsed" : line.error()));
        co_await respond(c, refusal(400, "Bad Request"));
        co_return;
    }
    if (line->method != "GET") {
        // Not the browser's redirect; the listener keeps waiting for it.
        co_await respond(c, refusal(405, "Method Not Allowed", "Allow: GET\r\n"));
        co_return;
    }
    l->app.emit("oauth://url", url);
    std::string page = l->page_answer;
    close_listener(l);
    co_await respond(c, std::move(page));
}

asio::awaitable<void> accept_all(std::shared_ptr<Listener> l) {
    auto executor = co_await asio::this_coro::executor;
    while (!l->closed) {
        auto [ec, socket] = co_await l->acceptor.async_accept(tuple_awaitable);
        if (l->closed)
            co_return;
        if (ec) {
            // Out of descriptors and the like: pause rather than spin.
            asio::steady_timer pause(executor, std::chrono::milliseconds(100));
            co_await pause.async_wait(tuple_awaitable);
            continue;
        }
        auto conn = std::make_shared<Conn>(std::move(socket));
        if (l->waiting.size() >= connection_limit) {
            asio::co_spawn(executor, respond(conn, refusal(503, "Service Unavailable")),
                           asio::detached);
            continue;
        }
        l->waiting.insert(conn);
        asio::co_spawn(executor, serve(l, conn), asio::detached);
    }
}

std::optional<std::uint16_t> port_of(const json& value) {
    double d = 0;
    if (value.is_number_unsigned())
        d = static_cast<double>(value.get<std::uint64_t>());
    else if (value.is_number_float())
        d = value.get<double>();
    else
        return std::nullopt;
    if (d < 1 || d > 65535 || d != static_cast<double>(static_cast<std::uint16_t>(d)))
        return std::nullopt;
    return static_cast<std::uint16_t>(d);
}

struct StartConfig {
    std::vector<std::uint16_t> ports; // empty: the system picks one
    std::string text = default_text;
};

platform::Result<StartConfig> start_config(const Call& call) {
    using R = platform::Result<StartConfig>;
    const std::string bad = "Invalid argument config for command " + call.command +
                            ": expected {ports?: port numbers, response?: string}";
    StartConfig out;
    auto it = call.args.find("config");
    if (it == call.args.end() || it->is_null())
        return out;
    if (!it->is_object())
        return R::failure(bad);
    if (auto ports = it->find("ports"); ports != it->end() && !ports->is_null()) {
        if (!ports->is_array())
            return R::failure(bad);
        for (const auto& p : *ports) {
            auto port = port_of(p);
            if (!port)
                return R::failure(bad);
            out.ports.push_back(*port);
        }
    }
    if (auto text = it->find("response"); text != it->end() && !text->is_null()) {
        if (!text->is_string())
            return R::failure(bad);
        out.text = text->get<std::string>();
    }
    return out;
}

error_code open_on(tcp::acceptor& acceptor, std::uint16_t port) {
    error_code ec;
    acceptor.open(tcp::v4(), ec);
    // A fixed port must be usable again at once, although the last flow's connections on
    // it may still linger in TIME_WAIT.
    if (!ec)
        acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec)
        acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
    if (!ec)
        acceptor.listen(tcp::socket::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        acceptor.close(ignored);
    }
    return ec;
}

void start(Call& call) {
    auto config = start_config(call);
    if (!config) {
        call.reply.reject(config.error());
        return;
    }
    auto l = std::make_shared<Listener>();
    l->window_id = call.page.window_id;
    l->app = call.app;
    l->page_answer = page_answer(config->text);
    asio::post(platform::runtime_executor(), [l, ports = std::move(config->ports),
                                              reply = call.reply] {
        if (ports.empty()) {
            if (auto ec = open_on(l->acceptor, 0)) {
                reply.reject("Failed to start OAuth listener: " + ec.message());
                return;
            }
        } else {
            std::string errors;
            bool bound = false;
            for (auto port : ports) {
                auto ec = open_on(l->acceptor, port);
                if (!ec) {
                    bound = true;
                    break;
                }
                errors += (errors.empty() ? "" : ", ") + std::to_string(port) + ": " + ec.message();
            }
            if (!bound) {
                reply.reject("Failed to start OAuth listener: no offered port could be bound (" +
                             errors + ")");
                return;
            }
        }
        error_code ec;
        l->port = l->acceptor.local_endpoint(ec).port();
        listeners()[l->port] = l;
        reply.resolve(l->port);
        asio::co_spawn(platform::runtime_executor(), accept_all(l), asio::detached);
    });
}

void cancel(Call& call) {
    auto it = call.args.find("port");
    auto port = it == call.args.end() ? std::nullopt : port_of(*it);
    if (!port) {
        call.reply.reject("Invalid argument port for command " + call.command +
                          ": expected a port number");
        return;
    }
    asio::post(platform::runtime_executor(), [port = *port, reply = call.reply] {
        auto found = listeners().find(port);
        if (found == listeners().end()) {
            reply.reject("OAuth listener on port " + std::to_string(port) + " not found");
            return;
        }
        auto l = found->second;
        close_listener(l);
        reply.resolve(nullptr);
    });
}

} // namespace

Plugin oauth_plugin() {
    Plugin plugin;
    plugin.name = "oauth";
    plugin.commands = {{"start", start}, {"cancel", cancel}};
    // The document that started a listener holds the flow (its port, its state and
    // verifier). Once it has gone nobody can use or cancel the listener, which would keep
    // a loopback port open for the rest of the run and hand a later redirect to a page
    // that never asked for it.
    plugin.document_gone = [](std::uint64_t window_id) {
        // Queued behind any start the old document made, so its listeners are all there.
        asio::post(platform::runtime_executor(), [window_id] {
            std::vector<std::shared_ptr<Listener>> gone;
            for (const auto& [port, l] : listeners())
                if (l->window_id == window_id)
                    gone.push_back(l);
            for (const auto& l : gone)
                close_listener(l);
        });
    };
    return plugin;
}

} // namespace tarvex::shell
