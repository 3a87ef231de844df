// The remote pages the grant admits, and the page script goes into, for each build.
#include "app/app_context.hpp"

#include <gtest/gtest.h>

namespace tarvex::app {
namespace {

using List = std::vector<std::string>;

TEST(PageContexts, TheDevelopmentServerOnlyWhereTheBuildAdmitsIt) {
    struct Case {
        const char* name;
        const char* dashboard;
        bool development;
        List expected;
    };
    const Case cases[] = {
        {"installed build", "https://app.tarvex.dev/", false, {"https://app.tarvex.dev"}},
        {"development build", "http://localhost:3000/", true, {"http://localhost:3000"}},
        {"development server beside another dashboard",
         "https://app.tarvex.dev/",
         true,
         {"https://app.tarvex.dev", "http://localhost:3000"}},
        {"no dashboard origin", "file:///x", false, {}},
    };
    for (const auto& c : cases) {
        Config config;
        config.dashboard_url = c.dashboard;
        config.admit_development_server = c.development;
        EXPECT_EQ(remote_page_contexts(config), c.expected) << c.name;
        EXPECT_EQ(make_context(config).capabilities.at(0).remote, c.expected) << c.name;
    }
    // An embedder that says nothing gets the installed build's grant.
    Config silent;
    silent.dashboard_url = "https://app.tarvex.dev/";
    EXPECT_EQ(remote_page_contexts(silent), List{"https://app.tarvex.dev"});
}

} // namespace
} // namespace tarvex::app
