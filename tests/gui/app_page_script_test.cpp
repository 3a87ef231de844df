// The page script: the dashboard's top frame gets this launch's secret and port before
// its own first script runs; iframes and the splash get none of it; another launch gets
// other values, and none of it is ever printed.
#include "support/launch.hpp"

#include <regex>

namespace tarvex::test {
namespace {

using nlohmann::json;

const char* globals = R"(return [typeof window.__TARVEX_DESKTOP__, window.__TARVEX_DESKTOP__,
  window.__TARVEX_WS_SECRET__, window.__TARVEX_WS_URL__];)";

TEST(PageScript, TheTopFrameGetsThisLaunchsValuesAndIframesNone) {
    StandIn dashboard;
    dashboard.page("/", R"(<title>Dashboard</title><script>
      window.firstSeen = [window.__TARVEX_DESKTOP__, window.__TARVEX_WS_SECRET__,
                          window.__TARVEX_WS_URL__];
    </script><iframe src="/inner"></iframe>)");
    dashboard.page("/inner", "<title>inner</title>");
    TempDir home;
    std::string first_secret;
    {
        auto app = launch_app(dashboard, home);
        ASSERT_TRUE(wait_for_main(*app));
        const std::string secret = app->hello()["secret"];
        const int port = app->hello()["port"];
        ASSERT_TRUE(std::regex_match(secret, std::regex("[A-Za-z0-9]{32}")));
        const json expected = {"boolean", true, secret, "ws://localhost:" + std::to_string(port)};
        EXPECT_EQ(app->value("main", globals), expected);
        // Already there for the page's own first script.
        EXPECT_EQ(app->value("main", "return window.firstSeen;"),
                  json({true, secret, "ws://localhost:" + std::to_string(port)}));

        // A same-origin iframe, where the parent could read them if they were there.
        ASSERT_TRUE(until(
            [&] { return app->value("main", "return frames[0].document.title;") == "inner"; }));
        EXPECT_EQ(app->value("main", "var w = frames[0]; return [typeof w.__TARVEX_DESKTOP__,"
                                     " typeof w.__TARVEX_WS_SECRET__, typeof w.__TARVEX_WS_URL__,"
                                     " typeof w.__DESKTOP__];"),
                  json({"undefined", "undefined", "undefined", "undefined"}));

        EXPECT_EQ(app->process().out().find(secret), std::string::npos);
        EXPECT_EQ(app->process().err().find(secret), std::string::npos);
        first_secret = secret;
        app->request({{"op", "exit"}, {"code", 0}});
        ASSERT_TRUE(app->process().wait(30s));
    }
    auto again = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*again));
    EXPECT_NE(again->hello()["secret"], first_secret);
    EXPECT_EQ(again->value("main", "return window.__TARVEX_WS_SECRET__;"),
              again->hello()["secret"]);
}

TEST(PageScript, TheSplashHasThePageApiButNotTheProgramsGlobals) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.hold("/");
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(
        until([&] { return app->value("splashscreen", "return document.title;") == "Tarvex"; }));
    EXPECT_EQ(app->value("splashscreen", globals), json({"undefined", nullptr, nullptr, nullptr}));
    EXPECT_EQ(app->value("splashscreen", "return typeof window.__DESKTOP__.event.listen;"),
              "function");
    dashboard.release("/");
}

} // namespace
} // namespace tarvex::test
