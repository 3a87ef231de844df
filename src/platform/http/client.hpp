#pragma once

#include "platform/http/message.hpp"
#include "platform/result.hpp"
#include "platform/url.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace tarvex::platform::http {

struct ClientRequest {
    std::string method = "GET"; // sent as given
    std::string url;            // http:// only
    std::vector<Header> headers;
    std::string body;
};

struct ClientResponse {
    unsigned status = 0;
    std::string status_text;
    std::string url; // the address that answered, after any redirects
    std::vector<Header> headers;
    std::string body;
};

struct FetchOptions {
    std::size_t body_limit = 64 * 1024 * 1024;
    int redirect_limit = 10;
    // For each exchange from the connect to the last byte: a server that never answers does
    // not leave the caller waiting for ever.
    std::chrono::steady_clock::duration exchange_limit = std::chrono::seconds(120);
    // Asked before every request is sent, the first and each redirect's; its error refuses
    // the address and is the result. Empty: every address is allowed.
    std::function<Status(const std::string& url, const UrlParts& parts)> admit;
};

// One request with "Connection: close", following redirects as browsers do (303, and 301 or
// 302 after a POST, go on as a GET without a body). The errors are "Invalid HTTP address: …",
// "HTTP request failed: …", or what `admit` said.
boost::asio::awaitable<Result<ClientResponse>>
fetch(boost::asio::any_io_executor executor, ClientRequest request, FetchOptions options = {});

} // namespace tarvex::platform::http
