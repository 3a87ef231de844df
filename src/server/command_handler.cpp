// The requests that start a run in a session and resize its terminal.

#include "server/command_handler.hpp"

#include "platform/http/json_body.hpp"
#include "platform/log.hpp"
#include "server/command_args.hpp"
#include "server/command_run.hpp"

#include <mutex>

namespace tarvex::server {

namespace asio = boost::asio;
namespace http = platform::http;
using nlohmann::json;

namespace {

// The range is tested at 64 bits before narrowing, so 65536 gives nullopt instead of wrapping to
// 0. A float such as 80.0 is no integer to the JSON library and gives nullopt too.
std::optional<std::uint16_t> as_u16(const json& v) {
    if (v.is_number_unsigned() && v.get<std::uint64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::uint64_t>());
    // Unsigned values count as integers here as well, so one refused above is tested again. It
    // still fails: 70000 is over the limit, and a value beyond the int64 range converts to a
    // negative one.
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 65535)
        return static_cast<std::uint16_t>(v.get<std::int64_t>());
    return std::nullopt;
}

// Tells two failures apart: an integer out of range, such as 70000 or -1, is quoted back in the
// message, while a string, float or null is reported as a wrong type.
platform::Result<std::uint16_t, http::Response> u16_field(const json& v, std::string_view key) {
    using R = platform::Result<std::uint16_t, http::Response>;
    if (auto n = as_u16(v))
        return *n;
    if (v.is_number_integer())
        return R::failure(http::json_unprocessable(std::string(key) + ": invalid value: integer `" +
                                                   v.dump() + "`, expected u16"));
    return R::failure(http::json_type_error(key, v, "u16"));
}

// {"cols","rows"} or the two-element array [cols, rows].
platform::Result<std::pair<std::uint16_t, std::uint16_t>, http::Response>
resize_body(const http::JsonBody& body) {
    using R = platform::Result<std::pair<std::uint16_t, std::uint16_t>, http::Response>;
    if (body.value.is_array()) {
        // Must precede the indexing, since reading past the end of a const JSON array is
        // undefined. [80] stops here with "invalid length 1".
        if (body.value.size() != 2)
            return R::failure(
                http::json_unprocessable("invalid length " + std::to_string(body.value.size()) +
                                         ", expected struct ResizeBody with 2 elements"));
        auto cols = u16_field(body.value[0], "cols");
        if (!cols)
            return R::failure(std::move(cols.error()));
        auto rows = u16_field(body.value[1], "rows");
        if (!rows)
            return R::failure(std::move(rows.error()));
        return std::pair{*cols, *rows};
    }
    std::uint16_t out[2];
    const char* keys[2] = {"cols", "rows"};
    for (int i = 0; i < 2; ++i) {
        auto member = http::json_member(body, keys[i], "ResizeBody");
        if (!member)
            return R::failure(std::move(member.error()));
        auto n = u16_field(**member, keys[i]);
        if (!n)
            return R::failure(std::move(n.error()));
        out[i] = *n;
    }
    // Columns come first in the pair, so {"cols":120,"rows":40} gives (120, 40). resize_task swaps
    // them for set_terminal_size; a new order here needs the same change there.
    return std::pair{out[0], out[1]};
}

} // namespace

asio::awaitable<http::Response> start_command(AppState state, http::Request& req) {
    const std::string command = req.params["command"];
    const std::string session_id = req.params["session_id"];
    auto body = http::json_body(req);
    if (!body)
        co_return std::move(body.error());
    platform::out_line("[command] start_command: command=" + platform::escape_for_log(command) +
                       ", session_id=" + platform::escape_for_log(session_id));

    std::string client_id;
    {
        auto& by_id = state.sessions->map("start_command");
        auto it = by_id.find(session_id);
        if (it != by_id.end())
            client_id = it->second.client_id;
        else {
            platform::out_line("[command] session not found: " +
                               platform::escape_for_log(session_id));
            co_return http::Response::text(404, "Session not found");
        }
    }
    WsSender main_tx;
    {
        auto& by_id = state.main_connections->map("start_command");
        auto it = by_id.find(client_id);
        if (it != by_id.end())
            main_tx = it->second.tx;
        else {
            platform::out_line("[command] client not connected: " +
                               platform::escape_for_log(client_id));
            co_return http::Response::text(400, "Client not connected");
        }
    }

    PreparedCommand prepared;
    if (command == "terminal") {
        prepared.program = terminal_shell();
    } else {
        auto built = build_args_with_tempfile(command, body->value);
        if (!built) {
            platform::err_line("[command] failed to prepare command: " + built.error());
            co_return http::Response::text(500, built.error());
        }
        prepared = {state.cli_path, std::move(built->args), std::move(built->temp_dir),
                    built->read_back};
    }
    spawn_pty_command(std::move(prepared), session_id, state, std::move(main_tx));
    co_return http::Response::empty(204);
}

asio::awaitable<http::Response> resize_pty(AppState state, http::Request& req) {
    const std::string session_id = req.params["session_id"];
    auto body = http::json_body(req);
    if (!body)
        co_return std::move(body.error());
    auto size = resize_body(*body);
    if (!size)
        co_return std::move(size.error());
    auto& by_id = state.sessions->map("resize_pty");
    auto it = by_id.find(session_id);
    if (it == by_id.end())
        co_return http::Response::text(404, "Session not found");
    if (it->second.resize_tx)
        it->second.resize_tx->push(*size);
    co_return http::Response::empty(204);
}

} // namespace tarvex::server
