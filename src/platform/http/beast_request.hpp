#pragma once

// Internal to the HTTP layer (and the request fuzz target): a request as Beast parsed it,
// turned into the form the handlers take.

#include "platform/http/message.hpp"

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

namespace tarvex::platform::http::detail {

// too_large: the body was over the connection's limit and was not read.
Request to_request(const boost::beast::http::request<boost::beast::http::string_body>& req,
                   bool too_large);

} // namespace tarvex::platform::http::detail
