// A new session for an open main socket.

#include "server/session_handler.hpp"

#include "platform/http/json_body.hpp"
#include "platform/log.hpp"
#include "platform/uuid.hpp"

namespace tarvex::server {

namespace http = platform::http;

boost::asio::awaitable<http::Response> create_session(AppState state, http::Request& req) {
    auto body = http::json_body(req);
    if (!body)
        co_return std::move(body.error());
    auto member = http::json_member(*body, "clientId", "CreateSessionBody");
    if (!member)
        co_return std::move(member.error());
    if (!(*member)->is_string())
        co_return http::json_type_error("clientId", **member, "a string");
    const std::string& client_id = (*member)->get_ref<const std::string&>();

    bool known;
    {
        std::string ids;
        for (const auto& [id, conn] : state.main_connections->map("create_session")) {
            if (!ids.empty())
                ids += ", ";
            ids += "\"" + id + "\"";
        }
        // The quoted id comes from the page: escaped so it cannot forge log lines.
        platform::out_line("[session] create_session: clientId='" +
                           platform::escape_for_log(client_id) + "', known_ids=[" + ids + "]");
        known = state.main_connections->map("create_session").count(client_id) > 0;
    }
    if (!known)
        co_return http::Response::text(400, "Invalid connection id");

    std::string session_id = platform::uuid_v4();
    {
        state.sessions->map("create_session")
            .emplace(session_id, SessionState{client_id, {}, {}, {}, {}});
    }
    nlohmann::json out = {{"sessionId", session_id}};
    co_return http::Response::json(200, out.dump());
}

} // namespace tarvex::server
