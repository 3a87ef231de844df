// The dashboard's origin from its address, as browsers write it in the Origin header that
// the command server compares it with.
#include "app/config.hpp"

#include <gtest/gtest.h>

namespace tarvex::app {
namespace {

TEST(Origin, AsBrowsersWriteIt) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://app.tarvex.dev/", "https://app.tarvex.dev"},
        {"https://app.tarvex.dev", "https://app.tarvex.dev"},
        // Scheme and host in lower case.
        {"https://APP.Tarvex.DEV/", "https://app.tarvex.dev"},
        {"HTTPS://app.tarvex.dev/", "https://app.tarvex.dev"},
        // A scheme's default port is left out; any other stays.
        {"https://app.tarvex.dev:443/", "https://app.tarvex.dev"},
        {"http://localhost:80/", "http://localhost"},
        {"https://app.tarvex.dev:80/", "https://app.tarvex.dev:80"},
        {"http://localhost:443/", "http://localhost:443"},
        {"http://localhost:3000/", "http://localhost:3000"},
        {"https://app.tarvex.dev:08443/", "https://app.tarvex.dev:8443"},
        // No user name or password.
        {"https://user@app.tarvex.dev/", "https://app.tarvex.dev"},
        {"https://user:secret@app.tarvex.dev:8443/", "https://app.tarvex.dev:8443"},
        {"https://@app.tarvex.dev/", "https://app.tarvex.dev"},
        // IPv6 literals in brackets, in their shortest lower-case form.
        {"https://[::1]:8443/", "https://[::1]:8443"},
        {"http://[FD42:0:0::1]/", "http://[fd42::1]"},
        {"http://127.0.0.1:51050/", "http://127.0.0.1:51050"},
        // Nothing of the path, query or fragment.
        {"https://app.tarvex.dev/projects/7?tab=runs#latest", "https://app.tarvex.dev"},
        {"https://app.tarvex.dev?tab=runs", "https://app.tarvex.dev"},
        {"https://app.tarvex.dev#top", "https://app.tarvex.dev"},
        {"https://app.tarvex.dev/a@b/c:d", "https://app.tarvex.dev"},
        // A name as the resolver and the Origin header have it.
        {"https://b%C3%BCcher.example/", "https://xn--bcher-kva.example"},
        {"https://bücher.example/", "https://xn--bcher-kva.example"},
    };
    for (const auto& [url, origin] : cases)
        EXPECT_EQ(origin_of(url), origin) << url;
}

TEST(Origin, NoneForWhatIsNoWebAddress) {
    for (const char* url : {"", "app.tarvex.dev", "/dashboard", "mailto:team@tarvex.dev",
                            "file:///tmp/page.html", "ftp://localhost/", "https:///x", "https://",
                            "https://app.tarvex.dev:99999/", "https://[zz::1]/", "http://[::1/"})
        EXPECT_EQ(origin_of(url), std::nullopt) << url;
}

} // namespace
} // namespace tarvex::app
