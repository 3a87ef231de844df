// The capability's decisions, case by case. The same rules run from real pages in the
// application's bridge tests; this table covers the address forms a page cannot easily
// produce (user info, default ports, look-alike hosts).
#include "shell/capability.hpp"
#include "shell/local_pages.hpp"

#include <gtest/gtest.h>

namespace tarvex::shell {
namespace {

// One grant shared by every row of the table below. The splash screen's window is left out of it,
// so its calls are refused even though local pages are allowed.
std::vector<ResolvedCapability> grants() {
    Capability grant;
    grant.identifier = "default";
    grant.windows = {"main"};
    grant.local = true;
    grant.remote = {"https://app.tarvex.dev", "http://localhost:3000"};
    // Only plugin commands are listed. The rows with get_tarvex_version show that a name without
    // the plugin prefix needs no entry here, but still needs a granted window and page.
    grant.commands = {"plugin:window|inner_size", "plugin:event|listen"};
    auto resolved = resolve({grant});
    EXPECT_TRUE(resolved) << resolved.error();
    return *resolved;
}

TEST(Capability, AdmitsByWindowPageAndIdentifier) {
    struct Case {
        const char* command;
        const char* window;
        const char* url;
        bool admitted;
    };
    // Addresses are compared by their parts, not as text: an explicit :443 equals the https
    // default, host case is ignored and user info does not count. The granted host as a prefix of
    // a longer name, inside a path or with a letter in front does not match.
    const Case cases[] = {
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev/", true},
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev", true},
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev/a/b?c=d#e", true},
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev:443/x", true},
        {"plugin:window|inner_size", "main", "https://user:pw@app.tarvex.dev/", true},
        {"plugin:window|inner_size", "main", "https://APP.tarvex.dev/", true},
        {"plugin:window|inner_size", "main", "http://localhost:3000/anything?q#f", true},
        {"plugin:window|inner_size", "main", "app://localhost/splashscreen.html", true},
        {"get_tarvex_version", "main", "https://app.tarvex.dev/deep/path", true},
        {"anything_of_the_program", "main", "http://localhost:3000/", true},
        // Not granted, or not from there.
        {"plugin:window|set_title", "main", "https://app.tarvex.dev/", false},
        {"plugin:window|inner_size", "splashscreen", "app://localhost/splashscreen.html", false},
        {"get_tarvex_version", "splashscreen", "app://localhost/splashscreen.html", false},
        {"plugin:window|inner_size", "main2", "https://app.tarvex.dev/", false},
        {"plugin:window|inner_size", "main", "http://app.tarvex.dev/", false},
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev:8443/", false},
        {"plugin:window|inner_size", "main", "https://app.tarvex.dev.evil.example/", false},
        {"plugin:window|inner_size", "main", "https://evil.example/app.tarvex.dev", false},
        {"plugin:window|inner_size", "main", "https://xapp.tarvex.dev/", false},
        {"plugin:window|inner_size", "main", "http://localhost:3001/", false},
        {"plugin:window|inner_size", "main", "http://localhost/", false},
        {"plugin:window|inner_size", "main", "http://127.0.0.1:3000/", false},
        {"get_tarvex_version", "main", "https://evil.example/", false},
        {"get_tarvex_version", "main", "app://elsewhere/splashscreen.html", false},
        {"get_tarvex_version", "main", "about:blank", false},
        {"get_tarvex_version", "main", "data:text/html,hi", false},
        {"get_tarvex_version", "main", "", false},
        {"plugin:window|inner_size", "main", "file:///etc/passwd", false},
    };
    auto g = grants();
    for (const auto& c : cases)
        EXPECT_EQ(admits(g, c.command, c.window, c.url), c.admitted)
            << c.command << " from " << c.window << " at " << c.url;
}

TEST(Capability, ScopesGoOnlyToAdmittedCallers) {
    Capability grant;
    grant.identifier = "scoped";
    grant.windows = {"main"};
    grant.remote = {"https://app.tarvex.dev"};
    grant.scopes["opener"] = {"https://*"};
    auto g = resolve({grant});
    ASSERT_TRUE(g);
    // The scope comes back as the pattern that was written, not expanded or matched. The two calls
    // after it give an empty list for different reasons: the first page is not granted, while the
    // second is but has no scope under "http".
    EXPECT_EQ(scope_of(*g, "opener", "main", "https://app.tarvex.dev/x"),
              std::vector<std::string>{"https://*"});
    EXPECT_TRUE(scope_of(*g, "opener", "main", "https://evil.example/").empty());
    EXPECT_TRUE(scope_of(*g, "http", "main", "https://app.tarvex.dev/").empty());
}

TEST(Capability, BadGrantsFailToResolve) {
    // The initialisers are positional, with the remote addresses fourth and the commands fifth, so
    // a new field in the middle of Capability would shift them.
    Capability bad_origin{"a", {"main"}, false, {"not an address"}, {}, {}};
    EXPECT_FALSE(resolve({bad_origin}));
    // "inner_size" lacks the "plugin:window|" part that the grants above carry. The error has to
    // name the offending command, so that a bad entry can be found in a longer list.
    Capability bad_command{"b", {"main"}, false, {}, {"inner_size"}, {}};
    auto r = resolve({bad_command});
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("inner_size"), std::string::npos);
}

TEST(UrlPattern, WildcardsInParts) {
    struct Case {
        const char* pattern;
        const char* url;
        bool matches;
    };
    const Case cases[] = {
        {"https://*.example.com", "https://a.example.com/x", true},
        {"https://*.example.com", "https://example.com/", false},
        {"http://localhost:3000/api/*", "http://localhost:3000/api/v1?x", true},
        {"http://localhost:3000/api/*", "http://localhost:3000/other", false},
        {"http://localhost:3000/?q=1", "http://localhost:3000/a?q=1", true},
        {"http://localhost:3000/?q=1", "http://localhost:3000/a?q=2", false},
    };
    for (const auto& c : cases) {
        auto p = UrlPattern::parse(c.pattern);
        // The pattern is dereferenced next, so a failed parse has to end the test here.
        ASSERT_TRUE(p) << c.pattern;
        EXPECT_EQ(p->matches(c.url), c.matches) << c.pattern << " ~ " << c.url;
    }
}

} // namespace
} // namespace tarvex::shell
