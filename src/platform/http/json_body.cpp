// Request bodies read as JSON, with the standard refusals for a wrong type, size or shape.

#include "platform/http/json_body.hpp"

#include <algorithm>
#include <unordered_set>

namespace tarvex::platform::http {

using nlohmann::json;

// Turns a request body into a parsed JSON value or into a finished refusal that a handler can
// return as it stands. json_body checks the content type, then the size flag, then the syntax, and
// notes repeated top-level keys while parsing, because the parsed value no longer shows them.
// json_member reads those notes together with the value, and answers a wrong shape with 422 where
// bad syntax got 400.
bool is_json_content_type(std::string_view ct) {
    auto semi = ct.find(';');
    // Without a semicolon find gives npos and substr takes everything; "application/json;
    // charset=utf-8" is cut to "application/json".
    std::string_view essence = ct.substr(0, semi);
    while (!essence.empty() && (essence.back() == ' ' || essence.back() == '\t'))
        essence.remove_suffix(1);
    while (!essence.empty() && (essence.front() == ' ' || essence.front() == '\t'))
        essence.remove_prefix(1);
    auto slash = essence.find('/');
    if (slash == std::string_view::npos)
        return false;
    std::string_view type = essence.substr(0, slash), subtype = essence.substr(slash + 1);
    if (!iequals(type, "application"))
        return false;
    if (iequals(subtype, "json"))
        return true;
    // Something must stand before the suffix: "application/problem+json" passes, while
    // "application/+json" has a subtype of exactly five characters and fails.
    return subtype.size() > 5 && iequals(subtype.substr(subtype.size() - 5), "+json");
}

namespace {

// The library's message without its "[json.exception...] " tag.
std::string plain_message(const std::exception& e) {
    std::string_view m = e.what();
    // A message without the tag, or without the "] " that ends it, is returned whole.
    if (!m.empty() && m.front() == '[') {
        auto close = m.find("] ");
        if (close != std::string_view::npos)
            m.remove_prefix(close + 2);
    }
    return std::string(m);
}

const char* type_word(const json& v) {
    switch (v.type()) {
    case json::value_t::null:
        return "null";
    case json::value_t::boolean:
        return "boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
        return "integer";
    case json::value_t::number_float:
        return "floating point";
    case json::value_t::string:
        return "string";
    case json::value_t::array:
        return "sequence";
    case json::value_t::object:
        return "map";
    default:
        return "value";
    }
}

// Scalars are shown with their value, so 5 gives "integer `5`". Null, arrays and objects give the
// bare word, which keeps a large structure out of the message.
std::string describe(const json& v) {
    std::string word = type_word(v);
    if (v.is_primitive() && !v.is_null())
        return word + " `" + v.dump() + "`";
    return word;
}

// The parser reports depth 0 for the outermost container, so 128 nested arrays pass and the 129th,
// reported at depth 128, throws.
constexpr int max_depth = 128;
struct DepthExceeded {};

Response unprocessable(std::string detail) {
    return Response::text(422, "Failed to deserialize the JSON body into the target type: " +
                                   std::move(detail));
}

} // namespace

Result<JsonBody, Response> json_body(const Request& req) {
    using R = Result<JsonBody, Response>;
    const std::string* ct = req.header("content-type");
    if (!ct || !is_json_content_type(*ct))
        return R::failure(
            Response::text(415, "Expected request with `Content-Type: application/json`"));
    if (req.body_too_large)
        return R::failure(
            Response::text(413, "Failed to buffer the request body: length limit exceeded"));
    JsonBody out;
    // Hashed, so that a body of many members costs no more than reading it: the server has
    // one thread, and a slow body would hold up every other request.
    std::unordered_set<std::string> seen, repeated;
    auto track = [&](int depth, json::parse_event_t event, json& parsed) {
        // Bounded nesting keeps every later walk over the value (dump, destruction) shallow.
        if ((event == json::parse_event_t::object_start ||
             event == json::parse_event_t::array_start) &&
            depth >= max_depth)
            throw DepthExceeded{};
        // Keys of the outermost object are reported at depth 1; repeats inside nested objects are
        // not noted.
        if (event == json::parse_event_t::key && depth == 1) {
            auto key = parsed.get<std::string>();
            if (seen.insert(key).second)
                return true;
            // The second set lists a repeated key once: of three "a" members the second adds "a"
            // to the list and the third adds nothing.
            if (repeated.insert(key).second)
                out.repeated_keys.push_back(std::move(key));
        }
        // True tells the parser to keep the element; false would drop it from the value.
        return true;
    };
    try {
        out.value = json::parse(req.body, track);
    } catch (const DepthExceeded&) {
        return R::failure(Response::text(
            400, "Failed to parse the request body as JSON: recursion limit exceeded"));
    } catch (const json::exception& e) {
        return R::failure(
            Response::text(400, "Failed to parse the request body as JSON: " + plain_message(e)));
    }
    return out;
}

// The pointer on success leads into body.value, so the JsonBody must outlive it unchanged. Only
// the key asked for is checked for repeats, and a member that holds null counts as present.
Result<const json*, Response> json_member(const JsonBody& body, std::string_view key,
                                          std::string_view type_name) {
    using R = Result<const json*, Response>;
    if (!body.value.is_object())
        return R::failure(unprocessable("invalid type: " + describe(body.value) +
                                        ", expected struct " + std::string(type_name)));
    std::string k(key);
    if (std::find(body.repeated_keys.begin(), body.repeated_keys.end(), k) !=
        body.repeated_keys.end())
        return R::failure(unprocessable("duplicate field `" + k + "`"));
    auto it = body.value.find(k);
    if (it == body.value.end())
        return R::failure(unprocessable("missing field `" + k + "`"));
    return &*it;
}

Response json_unprocessable(std::string detail) {
    return unprocessable(std::move(detail));
}

// With key "n", value true and expected "a string", the detail reads "n: invalid type: boolean
// `true`, expected a string".
Response json_type_error(std::string_view key, const json& value, std::string_view expected) {
    return unprocessable(std::string(key) + ": invalid type: " + describe(value) + ", expected " +
                         std::string(expected));
}

} // namespace tarvex::platform::http
