// The per-launch secret and the checks every request passes.

#include "server/auth.hpp"

#include "platform/http/router.hpp"

#include <openssl/crypto.h>

namespace tarvex::server {

namespace http = platform::http;

std::string_view header_text(const http::Request& req, std::string_view name) {
    const std::string* v = req.header(name);
    if (!v)
        return {};
    for (unsigned char c : *v)
        if (c != 0x09 && (c < 0x20 || c > 0x7e))
            return {};
    // A view into the request's own header, valid only while that is unchanged.
    return *v;
}

bool constant_time_equals(std::string_view a, std::string_view b) {
    // The length is no secret (it is always 32); the bytes are compared in constant time by
    // OpenSSL's routine, which no optimiser sees through.
    if (a.size() != b.size())
        return false;
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

namespace {

bool is_socket_path(std::string_view path) {
    if (path == "/ws")
        return true;
    auto segments = http::split_path(path);
    return segments.size() == 3 && segments[0] == "ws" && segments[1] == "session" &&
           !segments[2].empty();
}

} // namespace

boost::asio::awaitable<http::Response>
require_auth_header(const AppState& state, http::Request& req, const http::Handler& next) {
    // Browsers send preflights without the authorization header, so demanding it would block
    // cross-origin calls.
    if (req.method == "OPTIONS")
        co_return co_await next(req);
    // Both conditions are needed: an upgrade header on another path, or a plain request to a
    // socket path, still needs the secret.
    if (http::iequals(header_text(req, "upgrade"), "websocket") && is_socket_path(req.path))
        co_return co_await next(req);
    if (constant_time_equals(header_text(req, "authorization"), state.secret))
        co_return co_await next(req);
    co_return http::Response::empty(401);
}

bool subprotocol_is_secret(const http::Request& req, const AppState& state) {
    return constant_time_equals(header_text(req, "sec-websocket-protocol"), state.secret);
}

} // namespace tarvex::server
