// The "oauth" group: one-shot loopback listeners that catch a browser's sign-in redirect.
#include "shell/plugins/oauth.hpp"

#include "platform/http/server.hpp"
#include "platform/runtime.hpp"
#include "platform/socket_owner.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <glib.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include <unistd.h>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
namespace http = platform::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr std::size_t head_limit = 16 * 1024;
// Long enough for any browser to send its request, short enough that an idle or trickling
// connection cannot sit on the listener.
constexpr auto head_timeout = std::chrono::seconds(10);
// Browsers open connections ahead of need that may never carry a request, so a few may wait
// side by side; more than that is not a browser.
constexpr std::size_t connection_limit = 8;

const char* default_text = "You can close this page and return to the application.";

struct Listener {
    std::uint16_t port = 0;
    std::uint64_t window_id = 0;
    AppHandle app;
    std::string page_answer;
    std::optional<tcp::acceptor> acceptor;
    bool closed = false;
};

// The plugin's listeners by port, touched on the runtime's thread only.
struct Listeners {
    std::map<std::uint16_t, std::shared_ptr<Listener>> table;
};
using ListenersPtr = std::shared_ptr<Listeners>;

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

http::Response answer(unsigned status, std::string type, std::string body) {
    http::Response res;
    res.status = status;
    res.headers = {
        {"Content-Type", std::move(type)}, {"Cache-Control", "no-store"}, {"Connection", "close"}};
    res.body = std::move(body);
    return res;
}

http::Response refusal(unsigned status, std::string reason) {
    return answer(status, "text/plain; charset=utf-8", std::move(reason));
}

std::string page_body(std::string_view text) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Return to the "
           "application</title></head><body style=\"font-family: sans-serif; "
           "text-align: center; margin-top: 20vh\"><p>" +
           html_escape(text) + "</p></body></html>";
}

void close_listener(Listeners& listeners, const std::shared_ptr<Listener>& l) {
    if (l->closed)
        return;
    l->closed = true;
    g_debug("oauth: the listener on port %u closes", static_cast<unsigned>(l->port));
    // Ends serve(), which closes the connections still waiting for their head.
    boost::system::error_code ignored;
    l->acceptor->close(ignored);
    auto it = listeners.table.find(l->port);
    if (it != listeners.table.end() && it->second == l)
        listeners.table.erase(it);
}

bool token_char(unsigned char c) {
    return std::isalnum(c) ||
           std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

} // namespace

platform::Result<OAuthRequestLine> parse_request_line(std::string_view line) {
    using R = platform::Result<OAuthRequestLine>;
    auto first = line.find(' ');
    auto second = first == std::string_view::npos ? first : line.find(' ', first + 1);
    if (second == std::string_view::npos || line.find(' ', second + 1) != std::string_view::npos)
        return R::failure("malformed request line");
    OAuthRequestLine out{std::string(line.substr(0, first)),
                         std::string(line.substr(first + 1, second - first - 1))};
    std::string_view version = line.substr(second + 1);
    if (out.method.empty() || !std::all_of(out.method.begin(), out.method.end(), token_char))
        return R::failure("malformed request method");
    if (version.size() != 8 || !version.starts_with("HTTP/1.") || !std::isdigit(version[7]))
        return R::failure("unsupported protocol version");
    return out;
}

platform::Result<std::string> redirect_address(std::uint16_t port, std::string_view target) {
    using R = platform::Result<std::string>;
    if (target.empty() || target.front() != '/' ||
        !std::all_of(target.begin(), target.end(),
                     [](unsigned char c) { return c > 0x20 && c < 0x7f; }))
        return R::failure("malformed request target");
    std::string url = "http://127.0.0.1:" + std::to_string(port) + std::string(target);
    if (!parse_url(url))
        return R::failure("the address " + url + " cannot be parsed");
    return url;
}

namespace {

// Only a GET is the browser's redirect, so only a GET decides the flow: its address reaches
// the page, or the page hears why it is none. Anything else is refused on its own
// connection and the listener keeps waiting, so no stray request can end a sign-in.
http::Response answer_request(Listeners& listeners, const std::shared_ptr<Listener>& l,
                              std::string_view request_line) {
    platform::require_runtime_thread("oauth request");
    // Another connection's request ended the listener in this same turn.
    if (l->closed)
        return refusal(503, "Service Unavailable");
    auto line = parse_request_line(request_line);
    if (!line)
        return refusal(400, "Bad Request");
    if (line->method != "GET") {
        auto res = refusal(405, "Method Not Allowed");
        res.headers.push_back({"Allow", "GET"});
        return res;
    }
    auto url = redirect_address(l->port, line->target);
    if (!url) {
        l->app.emit("oauth://invalid-url", "Invalid redirect request: " + url.error());
        close_listener(listeners, l);
        return refusal(400, "Bad Request");
    }
    l->app.emit("oauth://url", *url);
    close_listener(listeners, l);
    return answer(200, "text/html; charset=utf-8", l->page_answer);
}

// The browser runs as the user who started the flow; a connection from another user's
// process is not it. Its owner comes from the kernel's socket table, where the peer's end
// is the socket whose own address is the peer's and whose remote is ours.
std::optional<http::Response> screen_peer(const tcp::endpoint& local, const tcp::endpoint& peer) {
    auto owner = platform::tcp_socket_owner(peer, local);
    if (owner && *owner == ::geteuid())
        return std::nullopt;
    return refusal(403, "Forbidden");
}

http::ServeOptions serve_options(const ListenersPtr& listeners,
                                 const std::shared_ptr<Listener>& l) {
    http::ServeOptions options;
    // No body is read: a request with one is no redirect and is answered at once.
    options.body_limit = 0;
    options.header_limit = head_limit;
    options.head_timeout = head_timeout;
    options.connection_limit = connection_limit;
    options.screen = screen_peer;
    options.on_bad_head = [listeners, weak = std::weak_ptr<Listener>(l)](const http::BadHead& bad) {
        auto l = weak.lock();
        if (!l || l->closed)
            return refusal(503, "Service Unavailable");
        if (bad.too_large)
            return refusal(431, "Request Header Fields Too Large");
        // Beast refuses some lines this listener takes (HTTP/1.2, say); they are judged here
        // as any other.
        return answer_request(*listeners, l, bad.request_line);
    };
    return options;
}

asio::awaitable<void> serve(ListenersPtr listeners, std::shared_ptr<Listener> l) {
    auto handler = [listeners, weak = std::weak_ptr<Listener>(l)](
                       http::Request& req) -> asio::awaitable<http::Response> {
        auto l = weak.lock();
        if (!l)
            co_return refusal(503, "Service Unavailable");
        co_return answer_request(*listeners, l,
                                 req.method + " " + req.target + " HTTP/" +
                                     std::to_string(req.version / 10) + "." +
                                     std::to_string(req.version % 10));
    };
    auto serving = http::serve(*l->acceptor, std::move(handler), serve_options(listeners, l));
    co_await std::move(serving);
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

void start(const ListenersPtr& listeners, Call& call) {
    auto config = start_config(call);
    if (!config) {
        call.reply.reject(config.error());
        return;
    }
    auto l = std::make_shared<Listener>();
    l->window_id = call.page.window_id;
    l->app = call.app;
    l->page_answer = page_body(config->text);
    asio::post(platform::runtime_executor(), [listeners, l, ports = std::move(config->ports),
                                              reply = call.reply] {
        platform::require_runtime_thread("oauth start");
        auto ex = platform::runtime_executor();
        if (ports.empty()) {
            auto bound = http::bind_listener(ex, "127.0.0.1", 0);
            if (!bound) {
                reply.reject("Failed to start OAuth listener: " + bound.error());
                return;
            }
            l->acceptor.emplace(std::move(*bound));
        } else {
            std::string errors;
            for (auto port : ports) {
                // A fixed port is bound with reuse_address: the last flow's connections on
                // it may still linger in TIME_WAIT.
                auto bound = http::bind_listener(ex, "127.0.0.1", port);
                if (bound) {
                    l->acceptor.emplace(std::move(*bound));
                    break;
                }
                errors +=
                    (errors.empty() ? "" : ", ") + std::to_string(port) + ": " + bound.error();
            }
            if (!l->acceptor) {
                reply.reject("Failed to start OAuth listener: no offered port could be bound (" +
                             errors + ")");
                return;
            }
        }
        boost::system::error_code ec;
        l->port = l->acceptor->local_endpoint(ec).port();
        listeners->table[l->port] = l;
        g_debug("oauth: listening on port %u", static_cast<unsigned>(l->port));
        reply.resolve(l->port);
        platform::spawn(ex, "the OAuth listener", serve(listeners, l));
    });
}

void cancel(const ListenersPtr& listeners, Call& call) {
    auto it = call.args.find("port");
    auto port = it == call.args.end() ? std::nullopt : port_of(*it);
    if (!port) {
        call.reply.reject("Invalid argument port for command " + call.command +
                          ": expected a port number");
        return;
    }
    asio::post(platform::runtime_executor(), [listeners, port = *port, reply = call.reply] {
        platform::require_runtime_thread("oauth cancel");
        auto found = listeners->table.find(port);
        if (found == listeners->table.end()) {
            reply.reject("OAuth listener on port " + std::to_string(port) + " not found");
            return;
        }
        auto l = found->second;
        close_listener(*listeners, l);
        reply.resolve(nullptr);
    });
}

} // namespace

Plugin oauth_plugin() {
    auto listeners = std::make_shared<Listeners>();
    Plugin plugin;
    plugin.name = "oauth";
    plugin.commands = {{"start", [listeners](Call& call) { start(listeners, call); }},
                       {"cancel", [listeners](Call& call) { cancel(listeners, call); }}};
    // The document that started a listener holds the flow (its port, its state and
    // verifier). Once it has gone nobody can use or cancel the listener, which would keep
    // a loopback port open for the rest of the run and hand a later redirect to a page
    // that never asked for it.
    plugin.document_gone = [listeners](std::uint64_t window_id) {
        // Queued behind any start the old document made, so its listeners are all there.
        asio::post(platform::runtime_executor(), [listeners, window_id] {
            platform::require_runtime_thread("oauth document_gone");
            std::vector<std::shared_ptr<Listener>> gone;
            for (const auto& [port, l] : listeners->table)
                if (l->window_id == window_id)
                    gone.push_back(l);
            for (const auto& l : gone)
                close_listener(*listeners, l);
        });
    };
    return plugin;
}

} // namespace tarvex::shell
