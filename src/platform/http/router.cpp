// Requests matched to handlers by method and path pattern, inside the layers.

#include "platform/http/router.hpp"

#include <memory>

namespace tarvex::platform::http {

// Finds a request's handler in two steps: the most specific matching pattern is chosen by path
// alone, then the method is looked up among the routes with that pattern, which is what separates
// 404 from 405. Patterns and paths go through the same splitter, so they line up segment by
// segment. Parameters are decoded after the split, so an encoded slash stays inside its segment.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> out;
    // No leading slash gives no segments at all, while "/" gives one empty segment and "/a/" gives
    // "a" and an empty one, so a trailing slash makes a different path.
    if (path.empty() || path.front() != '/')
        return out;
    path.remove_prefix(1);
    for (;;) {
        auto slash = path.find('/');
        // A view into the caller's text, which must outlive the result.
        out.push_back(path.substr(0, slash));
        if (slash == std::string_view::npos)
            break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

std::string percent_decode(std::string_view text) {
    auto hexval = [](char c) -> int {
        if (c >= '0' && c <= '9')
            return c - '0';
        if (c >= 'a' && c <= 'f')
            return c - 'a' + 10;
        if (c >= 'A' && c <= 'F')
            return c - 'A' + 10;
        return -1;
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Both digits must be there: "%41" becomes "A", while "%4" at the end or "%zz" is copied
        // as it stands.
        if (text[i] == '%' && i + 2 < text.size()) {
            int hi = hexval(text[i + 1]), lo = hexval(text[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out.push_back(static_cast<char>(hi * 16 + lo));
                i += 2;
                continue;
            }
        }
        out.push_back(text[i]);
    }
    return out;
}

Router& Router::route(std::string method, std::string_view pattern, Handler handler) {
    Route r{std::move(method), {}, std::move(handler)};
    for (auto seg : split_path(pattern))
        r.segments.emplace_back(seg);
    routes_.push_back(std::move(r));
    return *this;
}

Router& Router::layer(Layer layer) {
    layers_.push_back(std::move(layer));
    return *this;
}

namespace {

bool is_param(const std::string& seg) {
    // The size is tested first because front and back need a non-empty string, and a trailing
    // slash leaves an empty segment.
    return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

// With null params this only tests, so patterns that lose the choice leave nothing in the request.
bool matches(const std::vector<std::string>& pattern, const std::vector<std::string_view>& path,
             std::unordered_map<std::string, std::string>* params) {
    if (pattern.size() != path.size())
        return false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (is_param(pattern[i])) {
            if (path[i].empty())
                return false;
            if (params)
                (*params)[pattern[i].substr(1, pattern[i].size() - 2)] = percent_decode(path[i]);
        } else if (pattern[i] != path[i]) {
            return false;
        }
    }
    return true;
}

// Static segments win over parameters, as in "/ws/session/{id}" against "/{a}/{b}/start".
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (is_param(a[i]) != is_param(b[i]))
            return !is_param(a[i]);
    // On a tie the earlier route stays, since the dispatcher replaces its choice only by a more
    // specific one.
    return false;
}

} // namespace

Handler Router::build() && {
    auto routes = std::make_shared<std::vector<Route>>(std::move(routes_));
    Handler dispatch = [routes](Request& req) -> boost::asio::awaitable<Response> {
        auto segments = split_path(req.path);
        const std::vector<std::string>* best = nullptr;
        for (auto& r : *routes)
            if (matches(r.segments, segments, nullptr) &&
                (!best || more_specific(r.segments, *best)))
                best = &r.segments;
        if (!best)
            co_return Response::empty(404);
        for (auto& r : *routes) {
            // Segments are compared as text, so routes that offer several methods on one path must
            // spell the pattern alike, parameter names included.
            if (r.segments != *best || r.method != req.method)
                continue;
            matches(r.segments, segments, &req.params);
            co_return co_await r.handler(req);
        }
        co_return Response::empty(405);
    };
    // From last to first: with A added before B, B wraps the dispatcher and A wraps B, so A sees
    // the request first.
    for (auto it = layers_.rbegin(); it != layers_.rend(); ++it)
        dispatch = wrap(std::move(dispatch), std::move(*it));
    return dispatch;
}

} // namespace tarvex::platform::http
