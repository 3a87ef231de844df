#pragma once

#include "platform/http/message.hpp"
#include "server/state.hpp"

#include <string_view>

namespace tarvex::server {

// The first value of a header when every byte is a tab or printable ASCII; otherwise, or
// when absent, empty.
std::string_view header_text(const platform::http::Request& req, std::string_view name);

// Equality that takes the same time wherever the first difference lies.
bool constant_time_equals(std::string_view a, std::string_view b);

// The router's authentication layer: the secret as the whole authorization header, except
// for preflights and for upgrades on the two socket paths (those check the sub-protocol).
boost::asio::awaitable<platform::http::Response>
require_auth_header(const AppState& state, platform::http::Request& req,
                    const platform::http::Handler& next);

// The socket handlers' check: exactly one requested sub-protocol, the secret.
bool subprotocol_is_secret(const platform::http::Request& req, const AppState& state);

} // namespace tarvex::server
