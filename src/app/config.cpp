// A configured address's origin, in the form a page's Origin header carries it.

#include "app/config.hpp"

#include <gio/gio.h>

#include <algorithm>

namespace tarvex::app {

std::optional<std::string> origin_of(const std::string& url) {
    // Parsed as a browser would: escapes in the host decoded and international names in their
    // ASCII form, so the text is the one a page's Origin header carries.
    GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri)
        return std::nullopt;
    std::string scheme = g_uri_get_scheme(uri); // GLib gives it in lower case
    std::string host = g_uri_get_host(uri) ? g_uri_get_host(uri) : "";
    int port = g_uri_get_port(uri);
    g_uri_unref(uri);
    if ((scheme != "http" && scheme != "https") || host.empty())
        return std::nullopt;
    std::transform(host.begin(), host.end(), host.begin(),
                   [](unsigned char c) { return static_cast<char>(g_ascii_tolower(c)); });
    if (host.find(':') != std::string::npos) {
        // An IPv6 literal, which GLib gives without its brackets: in its shortest form.
        GInetAddress* address = g_inet_address_new_from_string(host.c_str());
        if (!address)
            return std::nullopt;
        char* text = g_inet_address_to_string(address);
        host = "[" + std::string(text) + "]";
        g_free(text);
        g_object_unref(address);
    }
    std::string origin = scheme + "://" + host;
    if (port >= 0 && port != (scheme == "https" ? 443 : 80))
        origin += ":" + std::to_string(port);
    return origin;
}

} // namespace tarvex::app
