#pragma once

// The steps a page takes to run something on the real server, as a blocking client.
#include "plain_ws.hpp"

#include <cstdint>
#include <string>

namespace bench {

struct ServerAddress {
    std::uint16_t port = 0;
    std::string secret;
};

// Opens /ws and returns the client id of its opening message; empty on failure.
std::string open_main(WsConn& main, const ServerAddress& server);
// POST /session; the session id, or empty on failure.
std::string new_session(const ServerAddress& server, const std::string& client_id);
// Opens /ws/session/{id}.
bool attach_session(WsConn& ws, const ServerAddress& server, const std::string& session_id);
// POST /{command}/{id}/start; true on 204.
bool start_command(const ServerAddress& server, const std::string& command,
                   const std::string& session_id);

} // namespace bench
