// The cross-origin layer: preflights answered, and the allowed origins told so on every answer.

#include "platform/http/cors.hpp"

#include <algorithm>
#include <memory>

namespace tarvex::platform::http {

namespace {

// Puts a handler behind the CORS protocol: preflights are answered here and never reach it, while
// other answers get their headers after the handler has finished. Both paths use the same origin
// lookup. A request whose origin is missing or not listed still gets its answer, only without the
// allow-origin header, which leaves the refusal to the browser.
const char* const vary_value =
    "origin, access-control-request-method, access-control-request-headers";

void add_origin(const CorsSettings& s, const Request& req, Response& res) {
    const std::string* origin = req.header("origin");
    if (origin && std::find(s.allowed_origins.begin(), s.allowed_origins.end(), *origin) !=
                      s.allowed_origins.end())
        res.set_header("access-control-allow-origin", *origin);
}

} // namespace

Layer cors_layer(CorsSettings settings) {
    // Shared, so that copies of the returned Layer, a std::function, use one immutable settings
    // object.
    auto s = std::make_shared<const CorsSettings>(std::move(settings));
    return [s](Request& req, const Handler& next) -> boost::asio::awaitable<Response> {
        // A plain OPTIONS request, without the second header, is no preflight and goes on to the
        // handler.
        if (req.method == "OPTIONS" && req.header("access-control-request-method")) {
            Response res = Response::empty(200);
            add_origin(*s, req, res);
            res.set_header("access-control-allow-methods", s->allow_methods);
            res.set_header("access-control-allow-headers", s->allow_headers);
            res.set_header("vary", vary_value);
            co_return res;
        }
        Response res = co_await next(req);
        add_origin(*s, req, res);
        if (!s->expose_headers.empty())
            res.set_header("access-control-expose-headers", s->expose_headers);
        res.set_header("vary", vary_value);
        co_return res;
    };
}

} // namespace tarvex::platform::http
