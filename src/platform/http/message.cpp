// HTTP requests and responses as the handlers see them, and the status texts.

#include "platform/http/message.hpp"

#include <boost/beast/http/status.hpp>

#include <memory>

namespace tarvex::platform::http {

// Supplies the header lookup, the ready-made answers and the layering that the rest of the HTTP
// code builds on. Names are compared by folding ASCII letters only, whatever the locale. Reading
// returns the first match and set_header overwrites that same one, so a value just set is the
// value read back.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        unsigned char x = a[i], y = b[i];
        // Upper and lower case lie 32 apart, 'A' being 65 and 'a' 97; other bytes must match
        // exactly.
        if (x >= 'A' && x <= 'Z')
            x += 32;
        if (y >= 'A' && y <= 'Z')
            y += 32;
        if (x != y)
            return false;
    }
    return true;
}

namespace {

// The result points into the vector, so adding a header afterwards may leave it dangling.
const std::string* find_header(const std::vector<Header>& headers, std::string_view name) {
    for (const auto& h : headers)
        if (iequals(h.name, name))
            return &h.value;
    return nullptr;
}

} // namespace

const std::string* Request::header(std::string_view name) const {
    return find_header(headers, name);
}

const std::string* Response::header(std::string_view name) const {
    return find_header(headers, name);
}

void Response::set_header(std::string name, std::string value) {
    for (auto& h : headers)
        if (iequals(h.name, name)) {
            h.value = std::move(value);
            return;
        }
    headers.push_back({std::move(name), std::move(value)});
}

Response Response::empty(unsigned status) {
    Response r;
    r.status = status;
    return r;
}

Response Response::text(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "text/plain; charset=utf-8"});
    r.body = std::move(body);
    return r;
}

Response Response::json(unsigned status, std::string body) {
    Response r;
    r.status = status;
    r.headers.push_back({"content-type", "application/json"});
    r.body = std::move(body);
    return r;
}

Handler wrap(Handler inner, Layer layer) {
    auto next = std::make_shared<Handler>(std::move(inner));
    // The captures live in the returned Handler and not in the coroutine's frame, so that Handler
    // must outlive every call still running.
    return [next, layer = std::move(layer)](Request& req) -> boost::asio::awaitable<Response> {
        co_return co_await layer(req, *next);
    };
}

std::string status_text(unsigned status) {
    // The cast also takes a code outside the enumeration, such as 299; Beast then gives
    // "<unknown-status>" and the number stays bare.
    auto reason =
        boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
    std::string text = std::to_string(status);
    if (reason != "<unknown-status>")
        text += " " + std::string(reason);
    return text;
}

} // namespace tarvex::platform::http
