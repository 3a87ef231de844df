#pragma once

#include "platform/http/message.hpp"

#include <string>
#include <vector>

namespace tarvex::platform::http {

// A cross-origin policy after the Fetch standard's CORS protocol, without credentials,
// max-age or private-network grants.
struct CorsSettings {
    std::vector<std::string> allowed_origins; // compared exactly with Origin
    std::string allow_methods;                // e.g. "GET,POST,OPTIONS"
    std::string allow_headers;                // e.g. "*"
    std::string expose_headers;               // empty: none
};

// Answers preflights itself (200, empty body); adds the response headers to everything else.
Layer cors_layer(CorsSettings settings);

} // namespace tarvex::platform::http
