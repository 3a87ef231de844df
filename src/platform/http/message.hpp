#pragma once

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tarvex::platform::http {

class WebSocket;

struct Header {
    std::string name;
    std::string value;
};

struct Request {
    std::string method; // as sent, e.g. "GET"
    std::string target; // the raw request target
    std::string path;   // the target without its query
    unsigned version = 11;
    std::vector<Header> headers;
    std::string body;
    // The body was over the connection's limit and was not read; a body extractor
    // answers 413, and the connection closes after the answer.
    bool body_too_large = false;
    // Path parameters, percent-decoded, filled in by the router.
    std::unordered_map<std::string, std::string> params;

    // First value of a header (names compare without regard to case), or null.
    const std::string* header(std::string_view name) const;
};

using WebSocketHandler = std::function<boost::asio::awaitable<void>(WebSocket)>;

struct Response {
    unsigned status = 200;
    std::vector<Header> headers;
    std::string body;
    // Set on a 101 answer: the connection then becomes a WebSocket handed to this.
    WebSocketHandler on_upgrade;

    void set_header(std::string name, std::string value);
    const std::string* header(std::string_view name) const;

    static Response empty(unsigned status);
    static Response text(unsigned status, std::string body);
    static Response json(unsigned status, std::string body);
};

using Handler = std::function<boost::asio::awaitable<Response>(Request&)>;
// A layer wraps a handler: it may answer itself or call next.
using Layer = std::function<boost::asio::awaitable<Response>(Request&, const Handler& next)>;

Handler wrap(Handler inner, Layer layer);

// A status code with its standard reason phrase ("404 Not Found"), or the bare code for one
// without a standard phrase.
std::string status_text(unsigned status);

bool iequals(std::string_view a, std::string_view b);

} // namespace tarvex::platform::http
