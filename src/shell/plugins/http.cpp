// The "http" group: the page's HTTP requests, on the runtime, within the caller's scope.
#include "shell/plugins/http.hpp"

#include "platform/base64.hpp"
#include "platform/http/client.hpp"
#include "platform/runtime.hpp"
#include "shell/scripts.hpp"
#include "shell/shell.hpp"
#include "shell/url_pattern.hpp"

#include <boost/asio/post.hpp>

#include <map>
#include <memory>
#include <optional>

namespace tarvex::shell {

namespace {

namespace asio = boost::asio;
using nlohmann::json;
using platform::http::ClientResponse;

// Bounds a request's data and, through the fetch options, its response: 64 MiB, or 67108864 bytes.
constexpr std::size_t body_limit = 64 * 1024 * 1024;

// One exchange from fetch to fetch_read_body. fetch fills it in before posting it to the runtime;
// from then on only tasks there touch it. Its table entry goes when sending fails, when the body
// is read or when the document goes, but a running send_request keeps its own hold.
struct Request {
    platform::http::ClientRequest message;
    std::vector<UrlPattern> scope;
    PageTarget page; // only the document that made a request uses it, and it goes with it
    // Set once and never cleared, so a request can't be sent twice, even while the first exchange
    // is still running.
    bool sent = false;
    // Empty until the exchange succeeds; fetch_read_body takes that as "no response yet".
    std::optional<ClientResponse> response;
};

// The plugin's requests by id, touched on the runtime's thread only.
struct Requests {
    std::map<std::uint64_t, std::shared_ptr<Request>> table;
    // Ids count up from 1 and are not reused, so the id of a finished request can't reach a later
    // one.
    std::uint64_t next_rid = 1;
};
using RequestsPtr = std::shared_ptr<Requests>;

// An empty scope admits nothing: one pattern has to match. Used for the first address in fetch and
// again through `admit` while sending.
bool allowed(const std::vector<UrlPattern>& scope, const UrlParts& url) {
    // Credentials in the address are no part of any allowed address.
    if (!url.username.empty() || !url.password.empty())
        return false;
    for (const auto& pattern : scope)
        if (pattern.matches(url))
            return true;
    return false;
}

std::string refused(const std::string& url) {
    return "Address not allowed by the HTTP client's scope: " + url;
}

// Null, which also stands for a missing "data", leaves `out` empty and succeeds. A string gives
// its UTF-8 bytes, so "é" counts as 2 towards the limit. On false `out` may already be filled, and
// the caller must drop it.
bool bytes_of(const json& value, std::string& out) {
    if (value.is_null())
        return true;
    if (value.is_string()) {
        out = value.get<std::string>();
        return out.size() <= body_limit;
    }
    auto read = byte_array(value, body_limit);
    if (read)
        out = std::move(*read);
    return read.has_value();
}

// Accepts letters, digits and the listed punctuation: "PATCH" passes, "GET /x" fails at its space.
// Line breaks fail too, so a method can't spill into the rest of the request line. The character
// is taken as unsigned because isalnum is undefined for negative values.
bool valid_method(const std::string& method) {
    static const std::string token_chars = "!#$%&'*+-.^_`|~";
    return !method.empty() && std::all_of(method.begin(), method.end(), [](unsigned char c) {
        return std::isalnum(c) || token_chars.find(static_cast<char>(c)) != std::string::npos;
    });
}

// First of three steps: checks the arguments and the scope, stores the request and answers with
// its id. Nothing goes over the network until fetch_send.
void fetch(const RequestsPtr& requests, Call& call) {
    auto it = call.args.find("clientConfig");
    if (it == call.args.end() || !it->is_object() || !it->contains("url") ||
        !(*it)["url"].is_string()) {
        call.reply.reject("Invalid argument clientConfig for command plugin:http|fetch: "
                          "expected {method, url, headers, data}");
        return;
    }
    const json& config = *it;
    auto request = std::make_shared<Request>();
    request->message.url = config["url"];
    // Only a missing method becomes GET; an explicit null is not a string and is rejected.
    json method = config.value("method", json("GET"));
    if (!method.is_string() || !valid_method(method.get<std::string>())) {
        call.reply.reject("Invalid argument clientConfig.method for command plugin:http|fetch: "
                          "expected an HTTP method");
        return;
    }
    request->message.method = method.get<std::string>();
    for (auto& c : request->message.method)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto headers =
        headers_value(call.command, config.value("headers", json()), "clientConfig.headers");
    if (!headers) {
        call.reply.reject(headers.error());
        return;
    }
    for (auto& [name, value] : *headers)
        request->message.headers.push_back({std::move(name), std::move(value)});
    if (!bytes_of(config.value("data", json()), request->message.body)) {
        call.reply.reject("Invalid argument clientConfig.data for command plugin:http|fetch: "
                          "expected bytes, at most " +
                          std::to_string(body_limit) + " of them");
        return;
    }
    auto parts = parse_url(request->message.url);
    if (!parts || parts->scheme.empty()) {
        call.reply.reject("Invalid HTTP address: " + request->message.url);
        return;
    }
    // The scope is copied into the request, so redirects met later are judged by what the caller
    // had at this moment. A pattern that doesn't parse is skipped and so admits nothing.
    for (const auto& text : scope_of(call.app.shell()->capabilities, "plugin:http|fetch",
                                     call.window_label, call.page_url))
        if (auto pattern = UrlPattern::parse(text))
            request->scope.push_back(std::move(*pattern));
    if (!allowed(request->scope, *parts)) {
        call.reply.reject(refused(request->message.url));
        return;
    }
    request->page = call.page;
    // The table has no lock, so the id is taken and the entry stored on the runtime's thread.
    asio::post(platform::runtime_executor(), [requests, request, reply = call.reply] {
        platform::require_runtime_thread("http fetch");
        std::uint64_t rid = requests->next_rid++;
        requests->table[rid] = request;
        reply.resolve(rid);
    });
}

// The parameters are taken by value: the coroutine outlives the handler that starts it, and its
// hold on `request` lasts even if document_gone erases the entry meanwhile.
asio::awaitable<void> send_request(RequestsPtr requests, std::shared_ptr<Request> request,
                                   std::uint64_t rid, Reply reply) {
    platform::http::FetchOptions options;
    options.body_limit = body_limit;
    // Every address, also each redirect's, must be in the caller's scope.
    options.admit = [request](const std::string& url, const UrlParts& parts) {
        return allowed(request->scope, parts) ? platform::Status::success()
                                              : platform::Status::failure(refused(url));
    };
    auto exchange =
        platform::http::fetch(platform::runtime_executor(), request->message, std::move(options));
    auto result = co_await std::move(exchange);
    platform::require_runtime_thread("http fetch_send");
    if (!result) {
        // A failed request is spent: its id now gives "not found", and a retry has to begin with
        // fetch.
        requests->table.erase(rid);
        reply.reject(result.error());
        co_return;
    }
    // Name and value pairs in an array, not an object, keep repeated names such as two Set-Cookie
    // headers. Starting from an array makes no headers [] rather than null.
    json headers = json::array();
    for (const auto& h : result->headers)
        headers.push_back({h.name, h.value});
    reply.resolve({{"status", result->status},
                   {"statusText", result->status_text},
                   {"headers", std::move(headers)},
                   {"url", result->url},
                   {"rid", rid}});
    // Last, because the answer above still reads `result`. Nothing suspends in between, so a
    // fetch_read_body prompted by that answer finds the response in place.
    request->response = std::move(*result);
}

// Parses the id at once, then looks it up on the runtime and runs `fn` there. An unknown id and
// another document's id get the same answer. `fn` receives its own shared_ptr, so it may erase the
// table entry while using the request.
void with_request(const RequestsPtr& requests, Call& call,
                  std::function<void(std::uint64_t, std::shared_ptr<Request>, Reply)> fn) {
    auto rid = id_arg(call, "rid");
    if (!rid) {
        call.reply.reject(rid.error());
        return;
    }
    asio::post(platform::runtime_executor(), [requests, rid = *rid, page = call.page,
                                              reply = call.reply, fn = std::move(fn)] {
        platform::require_runtime_thread("http request");
        auto it = requests->table.find(rid);
        if (it == requests->table.end() || it->second->page.window_id != page.window_id ||
            it->second->page.document_key != page.document_key) {
            reply.reject("HTTP request " + std::to_string(rid) + " not found");
            return;
        }
        fn(rid, it->second, reply);
    });
}

void fetch_send(const RequestsPtr& requests, Call& call) {
    with_request(requests, call,
                 [requests](std::uint64_t rid, std::shared_ptr<Request> request, Reply reply) {
                     if (request->sent) {
                         reply.reject("HTTP request " + std::to_string(rid) + " was already sent");
                         return;
                     }
                     // Marked before the spawn, in the same task as the check, so a second
                     // fetch_send queued right behind is refused.
                     request->sent = true;
                     platform::spawn(platform::runtime_executor(), "an HTTP request of the page",
                                     send_request(requests, request, rid, reply));
                 });
}

// Works once per request: the entry is erased with the reading, and a second call gets "not
// found". The body travels as base64 text, a third larger, so 3 bytes become 4 characters.
void fetch_read_body(const RequestsPtr& requests, Call& call) {
    with_request(requests, call,
                 [requests](std::uint64_t rid, std::shared_ptr<Request> request, Reply reply) {
                     if (!request->response) {
                         reply.reject("HTTP request " + std::to_string(rid) +
                                      " has no response yet");
                         return;
                     }
                     std::string body = platform::base64(request->response->body);
                     requests->table.erase(rid);
                     reply.resolve(body);
                 });
}

} // namespace

Plugin http_plugin() {
    auto requests = std::make_shared<Requests>();
    Plugin plugin;
    plugin.name = "http";
    plugin.commands = {
        {"fetch", [requests](Call& call) { fetch(requests, call); }},
        {"fetch_send", [requests](Call& call) { fetch_send(requests, call); }},
        {"fetch_read_body", [requests](Call& call) { fetch_read_body(requests, call); }}};
    plugin.page_script = scripts::http;
    plugin.document_gone = [requests](std::uint64_t window_id) {
        // Queued behind the old document's own calls, so its requests are all in the table.
        asio::post(platform::runtime_executor(), [requests, window_id] {
            platform::require_runtime_thread("http document_gone");
            // Also drops requests never sent or never read. An exchange under way is not stopped
            // by this; its response goes when send_request ends.
            std::erase_if(requests->table, [&](const auto& entry) {
                return entry.second->page.window_id == window_id;
            });
        });
    };
    return plugin;
}

} // namespace tarvex::shell
