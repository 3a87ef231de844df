#include "shell/plugins/http.hpp"

#include "platform/base64.hpp"
#include "platform/download.hpp"
#include "platform/runtime.hpp"
#include "shell/shell.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <map>
#include <memory>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using nlohmann::json;

constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t body_limit = 64 * 1024 * 1024;
constexpr int redirect_limit = 10;
// A server that never answers does not leave the page's promise waiting for ever.
constexpr auto exchange_limit = std::chrono::seconds(120);

struct Response {
    unsigned status = 0;
    std::string status_text, url, body;
    HeaderList headers;
};

struct Request {
    std::string method, url, body;
    HeaderList headers;
    std::vector<UrlPattern> scope;
    PageTarget page; // only the document that made a request uses it, and it goes with it
    bool sent = false;
    std::optional<Response> response;
};

// Touched on the runtime's one thread only.
std::map<std::uint64_t, std::shared_ptr<Request>>& requests() {
    static std::map<std::uint64_t, std::shared_ptr<Request>> table;
    return table;
}
std::uint64_t next_rid = 1;

bool allowed(const std::vector<UrlPattern>& scope, const UrlParts& url) {
    // Credentials in the address are no part of any allowed address.
    if (!url.username.empty() || !url.password.empty())
        return false;
    for (const auto& pattern : scope)
        if (pattern.matches(url))
            return true;
    return false;
}

std::string refused(const std::string& url) {
    return "Address not allowed by the HTTP client's scope: " + url;
}

// The Host header's text: an IPv6 literal goes back into its brackets.
std::string host_header(const UrlParts& url) {
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.port.empty() ? host : host + ":" + url.port;
}

platform::Result<Response> failure(std::string text) {
    return platform::Result<Response>::failure(std::move(text));
}

asio::awaitable<platform::Result<Response>> exchange(std::shared_ptr<Request> request) {
    std::string method = request->method, url = request->url, body = request->body;
    for (int hop = 0;; ++hop) {
        auto parts = parse_url(url);
        if (!parts || parts->scheme != "http" || parts->host.empty())
            co_return failure("Invalid HTTP address: " + url);
        if (!allowed(request->scope, *parts))
            co_return failure(refused(url));
        std::string host = bare_host(*parts);
        std::string port = parts->port.empty() ? "80" : parts->port;

        tcp::resolver resolver(platform::runtime_executor());
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
        if (rec)
            co_return failure("HTTP request failed: " + rec.message());
        beast::tcp_stream stream(platform::runtime_executor());
        stream.expires_after(exchange_limit);
        auto [cec, endpoint] = co_await stream.async_connect(endpoints, tuple_awaitable);
        if (cec)
            co_return failure("HTTP request failed: " + cec.message());

        bhttp::request<bhttp::string_body> req;
        req.method_string(method);
        req.target((parts->path.empty() ? "/" : parts->path) +
                   (parts->query.empty() ? "" : "?" + parts->query));
        req.version(11);
        req.set(bhttp::field::host, host_header(*parts));
        req.set(bhttp::field::connection, "close");
        for (const auto& [name, value] : request->headers)
            req.insert(name, value);
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            req.body() = body;
            req.prepare_payload();
        }
        auto [wec, wn] = co_await bhttp::async_write(stream, req, tuple_awaitable);
        if (wec)
            co_return failure("HTTP request failed: " + wec.message());
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        parser.body_limit(body_limit);
        if (method == "HEAD")
            parser.skip(true);
        auto [rdec, rn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        if (rdec)
            co_return failure("HTTP request failed: " + rdec.message());
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        auto& res = parser.get();

        unsigned status = res.result_int();
        bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        auto location = res.find(bhttp::field::location);
        if (redirect && location != res.end()) {
            if (hop >= redirect_limit)
                co_return failure("HTTP request failed: too many redirects");
            auto next = platform::resolve_location(url, std::string(location->value()));
            if (!next)
                co_return failure("HTTP request failed: the redirect address " +
                                  std::string(location->value()) + " is not valid");
            url = std::move(*next);
            // As browsers do: 303, and 301 or 302 after a POST, go on as a GET without body.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                if (method != "HEAD")
                    method = "GET";
                body.clear();
            }
            continue;
        }
        Response out;
        out.status = status;
        out.status_text = std::string(res.reason());
        out.url = url;
        out.body = std::move(res.body());
        for (const auto& field : res)
            out.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
        co_return out;
    }
}

platform::Result<HeaderList> headers_of(const json& value) {
    if (auto list = header_list(value))
        return std::move(*list);
    return platform::Result<HeaderList>::failure(
        "Invalid argument clientConfig.headers for command plugin:http|fetch: expected "
        "string names and values");
}

bool bytes_of(const json& value, std::string& out) {
    if (value.is_null())
        return true;
    if (value.is_string()) {
        out = value.get<std::string>();
        return out.size() <= body_limit;
    }
    auto read = byte_array(value, body_limit);
    if (read)
        out = std::move(*read);
    return read.has_value();
}

bool valid_method(const std::string& method) {
    static const std::string token_chars = "!#$%&'*+-.^_`|~";
    return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
        return std::isalnum(c) || token_chars.find(static_cast<char>(c)) != std::string::npos;
    });
}

void fetch(Call& call) {
    auto it = call.args.find("clientConfig");
    if (it == call.args.end() || !it->is_object() || !it->contains("url") ||
        !(*it)["url"].is_string()) {
        call.reply.reject("Invalid argument clientConfig for command plugin:http|fetch: "
                          "expected {method, url, headers, data}");
        return;
    }
    const json& config = *it;
    auto request = std::make_shared<Request>();
    request->url = config["url"];
    json method = config.value("method", json("GET"));
    if (!method.is_string() || !valid_method(method.get<std::string>())) {
        call.reply.reject("Invalid argument clientConfig.method for command plugin:http|fetch: "
                          "expected an HTTP method");
        return;
    }
    request->method = method.get<std::string>();
    for (auto& c : request->method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto headers = headers_of(config.value("headers", json()));
    if (!headers) {
        call.reply.reject(headers.error());
        return;
    }
    request->headers = std::move(*headers);
    if (!bytes_of(config.value("data", json()), request->body)) {
        call.reply.reject("Invalid argument clientConfig.data for command plugin:http|fetch: "
                          "expected bytes, at most " +
                          std::to_string(body_limit) + " of them");
        return;
    }
    auto parts = parse_url(request->url);
    if (!parts || parts->scheme.empty()) {
        call.reply.reject("Invalid HTTP address: " + request->url);
        return;
    }
    for (const auto& text : scope_of(call.app.shell()->capabilities, "plugin:http|fetch",
                                     call.window_label, call.page_url))
        if (auto pattern = UrlPattern::parse(text))
            request->scope.push_back(std::move(*pattern));
    if (!allowed(request->scope, *parts)) {
        call.reply.reject(refused(request->url));
        return;
    }
    request->page = call.page;
    asio::post(platform::runtime_executor(), [request, reply = call.reply] {
        std::uint64_t rid = next_rid++;
        requests()[rid] = request;
        reply.resolve(rid);
    });
}

asio::awaitable<void> send_request(std::shared_ptr<Request> request, std::uint64_t rid,
                                   Reply reply) {
    auto result = co_await exchange(request);
    if (!result) {
        requests().erase(rid);
        reply.reject(result.error());
        co_return;
    }
    json headers = json::array();
    for (const auto& [name, value] : result->headers)
        headers.push_back({name, value});
    reply.resolve({{"status", result->status},
                   {"statusText", result->status_text},
                   {"headers", std::move(headers)},
                   {"url", result->url},
                   {"rid", rid}});
    request->response = std::move(*result);
}

void with_request(Call& call,
                  std::function<void(std::uint64_t, std::shared_ptr<Request>, Reply)> fn) {
    auto rid = id_arg(call, "rid");
    if (!rid) {
        call.reply.reject(rid.error());
        return;
    }
    asio::post(platform::runtime_executor(),
               [rid = *rid, page = call.page, reply = call.reply, fn = std::move(fn)] {
                   auto it = requests().find(rid);
                   if (it == requests().end() || it->second->page.window_id != page.window_id ||
                       it->second->page.document_key != page.document_key) {
                       reply.reject("HTTP request " + std::to_string(rid) + " not found");
                       return;
                   }
                   fn(rid, it->second, reply);
               });
}

void fetch_send(Call& call) {
    with_request(call, [](std::uint64_t rid, std::shared_ptr<Request> request, Reply reply) {
        if (request->sent) {
            reply.reject("HTTP request " + std::to_string(rid) + " was already sent");
            return;
        }
        request->sent = true;
        asio::co_spawn(platform::runtime_executor(), send_request(request, rid, reply),
                       asio::detached);
    });
}

void fetch_read_body(Call& call) {
    with_request(call, [](std::uint64_t rid, std::shared_ptr<Request> request, Reply reply) {
        if (!request->response) {
            reply.reject("HTTP request " + std::to_string(rid) + " has no response yet");
            return;
        }
        std::string body = platform::base64(request->response->body);
        requests().erase(rid);
        reply.resolve(body);
    });
}

const char* page_script = R"JS(
  D.http = (function () {
    function bytes(data) {
      if (data instanceof ArrayBuffer) return Array.from(new Uint8Array(data));
      if (ArrayBuffer.isView(data))
        return Array.from(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      return Array.from(new TextEncoder().encode(String(data)));
    }
    async function fetch(input, init) {
      init = init || {};
      var url = input instanceof URL ? input.href : String(input);
      var headers = init.headers || {};
      if (headers instanceof Headers) headers = Array.from(headers.entries());
      else if (!Array.isArray(headers)) headers = Object.entries(headers);
      var body = init.body;
      if (body instanceof URLSearchParams) {
        if (!headers.some(function (h) { return String(h[0]).toLowerCase() === 'content-type'; }))
          headers.push(['Content-Type', 'application/x-www-form-urlencoded;charset=UTF-8']);
        body = body.toString();
      }
      var rid = await D.invoke('plugin:http|fetch', { clientConfig: {
        method: init.method || 'GET', url: url, headers: headers,
        data: body == null ? null : bytes(body) } });
      var head = await D.invoke('plugin:http|fetch_send', { rid: rid });
      var data = await D.invoke('plugin:http|fetch_read_body', { rid: rid });
      var empty = [101, 103, 204, 205, 304].indexOf(head.status) >= 0;
      var raw = atob(data), body = new Uint8Array(raw.length);
      for (var i = 0; i < raw.length; i++) body[i] = raw.charCodeAt(i);
      var res = new Response(empty ? null : body, {
        status: head.status, statusText: head.statusText, headers: head.headers });
      Object.defineProperty(res, 'url', { value: head.url });
      return res;
    }
    return { fetch: fetch };
  })();
)JS";

} // namespace

Plugin http_plugin() {
    Plugin plugin;
    plugin.name = "http";
    plugin.commands = {
        {"fetch", fetch}, {"fetch_send", fetch_send}, {"fetch_read_body", fetch_read_body}};
    plugin.page_script = page_script;
    plugin.document_gone = [](std::uint64_t window_id) {
        // Queued behind the old document's own calls, so its requests are all in the table.
        asio::post(platform::runtime_executor(), [window_id] {
            std::erase_if(requests(), [&](const auto& entry) {
                return entry.second->page.window_id == window_id;
            });
        });
    };
    return plugin;
}

} // namespace tarvex::shell
