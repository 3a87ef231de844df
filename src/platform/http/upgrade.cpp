// The check of a WebSocket upgrade request, and the answer that accepts it.

#include "platform/http/upgrade.hpp"

namespace tarvex::platform::http {

namespace {

// Compares whole list items, not substrings: in "keep-alive, upgrade" the second item is "
// upgrade", trimmed to "upgrade" before the comparison. An empty list has no match.
bool has_token(std::string_view list, std::string_view token) {
    while (!list.empty()) {
        auto comma = list.find(',');
        // Without a comma, find gives npos and substr takes all that is left, the last item.
        std::string_view item = list.substr(0, comma);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t'))
            item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t'))
            item.remove_suffix(1);
        if (iequals(item, token))
            return true;
        if (comma == std::string_view::npos)
            break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

} // namespace

// The first failed check picks the answer, so a POST that also lacks the headers gets 405, not
// 400. nullopt means every check passed.
std::optional<Response> check_websocket_upgrade(const Request& req) {
    if (req.method != "GET")
        return Response::text(405, "Request method must be `GET`");
    const std::string* connection = req.header("connection");
    if (!connection || !has_token(*connection, "upgrade"))
        return Response::text(400, "Connection header did not include 'upgrade'");
    const std::string* upgrade = req.header("upgrade");
    if (!upgrade || !iequals(*upgrade, "websocket"))
        return Response::text(400, "`Upgrade` header did not include 'websocket'");
    const std::string* version = req.header("sec-websocket-version");
    if (!version || *version != "13")
        return Response::text(400, "`Sec-WebSocket-Version` header did not include '13'");
    if (!req.header("sec-websocket-key"))
        return Response::text(400, "`Sec-WebSocket-Key` header missing");
    // Comes last, so version 10 gets the 426 only when its method and headers have already passed.
    if (req.version < 11)
        return Response::text(
            426, "WebSocket request couldn't be upgraded since no upgrade state was present");
    return std::nullopt;
}

// Only builds the answer: the handler is stored, not called. The request is not seen here, so
// callers must run check_websocket_upgrade first.
Response accept_websocket(std::string subprotocol, WebSocketHandler handler) {
    Response r;
    r.status = 101;
    r.headers.push_back({"sec-websocket-protocol", std::move(subprotocol)});
    r.on_upgrade = std::move(handler);
    return r;
}

} // namespace tarvex::platform::http
