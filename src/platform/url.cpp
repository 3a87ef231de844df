// Absolute addresses taken apart as written.

#include "platform/url.hpp"

#include <glib.h>

#include <algorithm>

namespace tarvex::platform {

namespace {

std::string lower(std::string text) {
    // ASCII letters only, whatever the locale; other bytes stay as they are.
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

// GLib gives null for an absent part, so an absent query and an empty one both come out as "".
std::string text_of(const char* s) {
    return s ? std::string(s) : std::string();
}

} // namespace

std::optional<UrlParts> parse_url(std::string_view url) {
    // GLib needs a terminated string, which a string_view does not promise.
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

std::string bare_host(const UrlParts& url) {
    const std::string& host = url.host;
    if (host.size() > 1 && host.front() == '[')
        return host.substr(1, host.size() - 2);
    return host;
}

} // namespace tarvex::platform
