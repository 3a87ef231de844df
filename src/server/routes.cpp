// The server's routes and the layers around them.

#include "server/routes.hpp"

#include "platform/http/cors.hpp"
#include "platform/http/router.hpp"
#include "server/auth.hpp"
#include "server/command_handler.hpp"
#include "server/session_handler.hpp"
#include "server/ws_handler.hpp"

namespace tarvex::server {

namespace http = platform::http;
using boost::asio::awaitable;

http::Handler build_router(AppState state, const std::string& dashboard_origin) {
    http::CorsSettings cors{{dashboard_origin, "http://localhost:3000"},
                            "GET,POST,OPTIONS",
                            "*",
                            "access-control-allow-private-network"};
    http::Router router;
    router.route("GET", "/ws", [state](http::Request& req) { return main_ws(req, state); });
    router.route("GET", "/ws/session/{session_id}",
                 [state](http::Request& req) { return session_ws(req, state); });
    router.route("POST", "/session",
                 [state](http::Request& req) { return create_session(state, req); });
    // The placeholder names are the keys start_command reads from req.params; rename them
    // together.
    router.route("POST", "/{command}/{session_id}/start",
                 [state](http::Request& req) { return start_command(state, req); });
    router.route("POST", "/resize/{session_id}",
                 [state](http::Request& req) { return resize_pty(state, req); });
    // Keep this layer ahead of the authentication one: a browser's preflight OPTIONS request
    // carries no authentication header of the page's own.
    router.layer(http::cors_layer(std::move(cors)));
    router.layer([state](http::Request& req, const http::Handler& next) {
        return require_auth_header(state, req, next);
    });
    return std::move(router).build();
}

} // namespace tarvex::server
