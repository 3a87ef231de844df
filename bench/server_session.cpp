// The steps a page takes to run something on the server, as a blocking client.

#include "server_session.hpp"

#include <nlohmann/json.hpp>

namespace bench {

// The secret travels as the offered WebSocket subprotocol here, while the POST requests carry it
// in the authorization header.
std::string open_main(WsConn& main, const ServerAddress& server) {
    if (!ws_open(main, server.port, "/ws", server.secret))
        return {};
    WsMessage opened = ws_next(main);
    if (opened.opcode != op_text)
        return {};
    // With exceptions turned off, malformed JSON gives a discarded value, which fails the
    // is_object test below.
    auto v = nlohmann::json::parse(opened.payload, nullptr, false);
    if (!v.is_object() || !v.contains("data") || !v["data"].contains("clientId"))
        return {};
    return v["data"]["clientId"].get<std::string>();
}

std::string new_session(const ServerAddress& server, const std::string& client_id) {
    auto answer = http_post(server.port, "/session", server.secret,
                            nlohmann::json{{"clientId", client_id}}.dump());
    // Covers a failed connection too, as http_post then leaves the status at 0.
    if (answer.status != 200)
        return {};
    auto v = nlohmann::json::parse(answer.body, nullptr, false);
    if (!v.is_object() || !v.contains("sessionId") || !v["sessionId"].is_string())
        return {};
    return v["sessionId"].get<std::string>();
}

// True means only that the upgrade succeeded; the session's output is then read from ws with
// ws_next.
bool attach_session(WsConn& ws, const ServerAddress& server, const std::string& session_id) {
    return ws_open(ws, server.port, "/ws/session/" + session_id, server.secret);
}

// Returns once the POST is answered; the command's output arrives on the session's socket, so
// attach_session comes first.
bool start_command(const ServerAddress& server, const std::string& command,
                   const std::string& session_id) {
    return http_post(server.port, "/" + command + "/" + session_id + "/start", server.secret, "{}")
               .status == 204;
}

} // namespace bench
