// A plain-HTTP client for one request at a time, following redirects as browsers do.

#include "platform/http/client.hpp"

#include "platform/download.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tarvex::platform::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Each awaited operation hands back its error code as the first element instead of throwing, so
// network failures become failed Results below.
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

Result<ClientResponse> failure(std::string text) {
    return Result<ClientResponse>::failure(std::move(text));
}

// The Host header's text: an IPv6 literal goes back into its brackets.
std::string host_header(const UrlParts& url) {
    // With port 8080, "::1" becomes "[::1]:8080"; without the brackets the port could not be told
    // from the address.
    std::string host = url.host.find(':') != std::string::npos ? "[" + url.host + "]" : url.host;
    return url.port.empty() ? host : host + ":" + url.port;
}

} // namespace

asio::awaitable<Result<ClientResponse>> fetch(asio::any_io_executor executor, ClientRequest request,
                                              FetchOptions options) {
    std::string method = std::move(request.method), url = std::move(request.url),
                body = std::move(request.body);
    // Each pass is one exchange on a new connection. The method, url and body live outside the
    // loop because a redirect may rewrite them for the next pass.
    for (int hop = 0;; ++hop) {
        auto parts = parse_url(url);
        // Checked on every hop, so a redirect to an https address ends here as an invalid address.
        if (!parts || parts->scheme != "http" || parts->host.empty())
            co_return failure("Invalid HTTP address: " + url);
        // Asked before the name lookup, so a refused address causes neither a lookup nor a
        // connection.
        if (options.admit)
            if (auto admitted = options.admit(url, *parts); !admitted)
                co_return failure(std::move(admitted.error()));
        std::string host = bare_host(*parts);
        std::string port = parts->port.empty() ? "80" : parts->port;

        tcp::resolver resolver(executor);
        auto [rec, endpoints] = co_await resolver.async_resolve(host, port, tuple_awaitable);
        if (rec)
            co_return failure("HTTP request failed: " + rec.message());
        beast::tcp_stream stream(executor);
        // Set once for the connect, the write and the read together; the lookup above is outside
        // it. Every hop starts afresh, so ten redirects at 120 seconds allow eleven such periods.
        stream.expires_after(options.exchange_limit);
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
        for (const auto& h : request.headers)
            req.insert(h.name, h.value);
        // An empty POST still goes through prepare_payload, which announces a length of 0. The
        // body is copied, not moved, because a 307 or 308 must send it again.
        if (!body.empty() || method == "POST" || method == "PUT" || method == "PATCH") {
            req.body() = body;
            req.prepare_payload();
        }
        auto [wec, wn] = co_await bhttp::async_write(stream, req, tuple_awaitable);
        if (wec)
            co_return failure("HTTP request failed: " + wec.message());
        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        // A longer body makes the read fail; it is not cut short.
        parser.body_limit(options.body_limit);
        // A HEAD response may announce a length yet carry no body; without this the read would
        // wait for bytes that never come.
        if (method == "HEAD")
            parser.skip(true);
        auto [rdec, rn] = co_await bhttp::async_read(stream, buffer, parser, tuple_awaitable);
        if (rdec)
            co_return failure("HTTP request failed: " + rdec.message());
        // The response is already complete, so a failed shutdown changes nothing.
        beast::error_code ignored;
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        auto& res = parser.get();

        unsigned status = res.result_int();
        bool redirect =
            status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
        // A redirect status without a Location is returned to the caller as an ordinary response.
        auto location = res.find(bhttp::field::location);
        if (redirect && location != res.end()) {
            // hop equals the redirects already followed: a limit of 10 allows eleven requests, and
            // 0 refuses the first redirect.
            if (hop >= options.redirect_limit)
                co_return failure("HTTP request failed: too many redirects");
            auto next = resolve_location(url, std::string(location->value()));
            if (!next)
                co_return failure("HTTP request failed: the redirect address " +
                                  std::string(location->value()) + " is not valid");
            url = std::move(*next);
            // As browsers do: 303, and 301 or 302 after a POST, go on as a GET without body.
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
                // HEAD stays HEAD, while a PUT answered by 303 becomes GET. A 307 or 308 skips
                // this block and keeps method and body.
                if (method != "HEAD")
                    method = "GET";
                body.clear();
            }
            continue;
        }
        // Any other status, 404 and 500 included, counts as success here; callers must check it
        // themselves.
        ClientResponse out;
        out.status = status;
        out.status_text = std::string(res.reason());
        out.url = url;
        out.body = std::move(res.body());
        // Repeated fields stay separate entries.
        for (const auto& field : res)
            out.headers.push_back({std::string(field.name_string()), std::string(field.value())});
        co_return out;
    }
}

} // namespace tarvex::platform::http
