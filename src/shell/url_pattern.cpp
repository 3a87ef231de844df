#include "shell/url_pattern.hpp"

#include <glib.h>

#include <algorithm>

namespace tarvex::shell {

namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    return text;
}

std::string_view default_port(std::string_view scheme) {
    if (scheme == "http" || scheme == "ws")
        return "80";
    if (scheme == "https" || scheme == "wss")
        return "443";
    if (scheme == "ftp")
        return "21";
    return {};
}

std::string text_of(const char* s) {
    return s ? std::string(s) : std::string();
}

} // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    std::string owned(url);
    GError* error = nullptr;
    GUri* uri = g_uri_parse(owned.c_str(),
                            static_cast<GUriFlags>(G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD |
                                                   G_URI_FLAGS_NON_DNS),
                            &error);
    if (!uri) {
        g_error_free(error);
        return std::nullopt;
    }
    UrlParts parts;
    parts.scheme = lower(text_of(g_uri_get_scheme(uri)));
    parts.username = text_of(g_uri_get_user(uri));
    parts.password = text_of(g_uri_get_password(uri));
    parts.host = lower(text_of(g_uri_get_host(uri)));
    if (int port = g_uri_get_port(uri); port >= 0)
        parts.port = std::to_string(port);
    if (parts.port == default_port(parts.scheme))
        parts.port.clear();
    parts.path = text_of(g_uri_get_path(uri));
    parts.query = text_of(g_uri_get_query(uri));
    parts.fragment = text_of(g_uri_get_fragment(uri));
    g_uri_unref(uri);
    return parts;
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

platform::Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    auto fail = [&](std::string why) {
        return platform::Result<UrlPattern>::failure("invalid address pattern \"" +
                                                     std::string(pattern) + "\": " + why);
    };
    auto parts = parse_url(pattern);
    if (!parts)
        return fail("not an absolute address");
    if (parts->host.empty())
        return fail("no host");
    UrlPattern result;
    result.text_ = std::string(pattern);
    // A pattern written without user or password does not restrict them.
    bool has_userinfo = pattern.find('@') != std::string_view::npos;
    result.parts_ = {parts->scheme,
                     has_userinfo ? parts->username : "*",
                     has_userinfo ? parts->password : "*",
                     parts->host,
                     parts->port,
                     parts->path.empty() || parts->path == "/" ? "*" : parts->path,
                     parts->query.empty() ? "*" : parts->query,
                     parts->fragment.empty() ? "*" : parts->fragment};
    return result;
}

bool UrlPattern::matches(const UrlParts& url) const {
    const std::array<const std::string*, 8> values = {&url.scheme, &url.username, &url.password,
                                                      &url.host,   &url.port,     &url.path,
                                                      &url.query,  &url.fragment};
    for (std::size_t i = 0; i < parts_.size(); ++i)
        if (!glob_match(parts_[i], *values[i]))
            return false;
    return true;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parts = parse_url(url);
    return parts && matches(*parts);
}

std::string bare_host(const UrlParts& url) {
    const std::string& host = url.host;
    if (host.size() > 1 && host.front() == '[')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace tarvex::shell
