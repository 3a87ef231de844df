// The page script: the dashboard's top frame gets this launch's secret and port before
// its own first script runs; iframes, the splash and documents of origins the capability
// does not admit get none of it; another launch gets other values, and none of it is ever
// printed.
#include "app/app_context.hpp"
#include "support/launch.hpp"
#include "support/page_call.hpp"
#include "support/trusted_launch.hpp"
#include "support/ws_echo.hpp"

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

// Where this launch's values show in a document: its globals, its markup, any text the
// window holds.
std::string traces_of(const std::string& secret) {
    return "const s = " + json(secret).dump() + R"(;
      const found = [];
      for (const k of ['__TARVEX_DESKTOP__', '__TARVEX_WS_SECRET__', '__TARVEX_WS_URL__'])
        if (k in window) found.push(k);
      if (document.documentElement.outerHTML.includes(s)) found.push('markup');
      for (const k of Object.getOwnPropertyNames(window)) {
        try { const v = window[k]; if (typeof v === 'string' && v.includes(s)) found.push(k); }
        catch (e) {}
      }
      return found;)";
}

// Until the main window shows a loaded document with this title.
bool shows(GuiApp& app, const std::string& title) {
    return until([&] {
        return app.value("main", "return document.readyState + ' ' + document.title;") ==
               "complete " + title;
    });
}

// A page that opens the main socket with what the page script gave it; resolves to the
// first message's key.
const char* open_main_socket = R"(
  const D = window.__DESKTOP__;
  let first;
  const got = new Promise(r => first = r);
  const ws = await D.websocket.connect(window.__TARVEX_WS_URL__ + '/ws',
      {protocols: [window.__TARVEX_WS_SECRET__]}, m => {
    if (m.type === 'Text') first(JSON.parse(m.data).key);
  });
  const key = await got;
  await ws.close();
  return key;)";

TEST(PageScript, OnlyDocumentsOfTheAdmittedOriginsGetIt) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/again", "<title>Dashboard again</title>");
    // The same server by its address is another origin.
    dashboard.page("/foreign", "<title>foreign host</title>");
    // The development origin is admitted; the port next to it is not.
    StandIn development(3000), next_port(3001);
    development.page("/", "<title>development</title>");
    next_port.page("/", "<title>next port</title>");
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*app));
    const std::string secret = app->hello()["secret"];
    const json globals_of_launch = {"boolean", true, secret,
                                    "ws://localhost:" + app->hello()["port"].dump()};

    struct Case {
        const char* name;
        std::string url, title;
        bool admitted;
    };
    const std::vector<Case> cases = {
        {"foreign host", dashboard.foreign_url("/foreign"), "foreign host", false},
        {"localhost, another port", "http://localhost:3001/", "next port", false},
        {"development origin", "http://localhost:3000/", "development", true},
        {"dashboard", dashboard.url("/again"), "Dashboard again", true},
    };
    for (const auto& c : cases) {
        app->navigate("main", c.url);
        ASSERT_TRUE(shows(*app, c.title)) << c.name;
        // The page API is in every page; the capability decides what its calls may do.
        EXPECT_EQ(app->value("main", "return typeof window.__DESKTOP__.invoke;"), "function")
            << c.name;
        if (c.admitted) {
            EXPECT_EQ(app->value("main", globals), globals_of_launch) << c.name;
            EXPECT_EQ(app->value("main", open_main_socket), "opened") << c.name;
        } else {
            EXPECT_EQ(app->value("main", traces_of(secret)), json::array()) << c.name;
            EXPECT_EQ(app->value("main", page_call("plugin:app|version")),
                      refused("plugin:app|version"))
                << c.name;
        }
    }
}

// Each command called from the document with no arguments; the answers by identifier.
std::string call_each(const std::vector<std::string>& commands) {
    return "const answers = {};\nfor (const c of " + json(commands).dump() + R"() {
        try { await window.__DESKTOP__.invoke(c, {}); answers[c] = 'answered'; }
        catch (e) { answers[c] = String(e && e.message); }
      }
      return answers;)";
}

const char* tarvex_globals =
    "return Object.getOwnPropertyNames(window).filter(k => k.startsWith('__TARVEX'));";

// The build users install: whatever serves the development server's port (any local process
// may, when the port is free) gets none of this launch's values and no command, while the
// dashboard keeps them.
TEST(PageScript, TheProductionBuildAdmitsOnlyItsDashboard) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/again", "<title>Dashboard again</title>");
    StandIn development(3000);
    development.page("/", "<title>development</title>");
    TempDir home;
    auto app = launch_app(dashboard, home, {{"TARVEX_TEST_BUILD", "production"}});
    ASSERT_TRUE(wait_for_main(*app));
    const std::string secret = app->hello()["secret"];

    app->navigate("main", development.url("/"));
    ASSERT_TRUE(shows(*app, "development"));
    ASSERT_EQ(app->value("main", tarvex_globals), json::array());
    ASSERT_EQ(app->value("main", traces_of(secret)), json::array());
    std::vector<std::string> commands = app::granted_commands();
    for (const char* own :
         {"get_tarvex_version", "is_tarvex_installed", "install_tarvex", "check_for_updates"})
        commands.push_back(own);
    json every_refused = json::object();
    for (const auto& command : commands)
        every_refused[command] = "Command " + command + " not allowed by ACL";
    EXPECT_EQ(app->value("main", call_each(commands)), every_refused);

    app->navigate("main", dashboard.url("/again"));
    ASSERT_TRUE(shows(*app, "Dashboard again"));
    EXPECT_EQ(app->value("main", globals),
              json({"boolean", true, secret, "ws://localhost:" + app->hello()["port"].dump()}));
    EXPECT_EQ(app->value("main", open_main_socket), "opened");
    EXPECT_EQ(app->value("main", page_call("plugin:app|version")).contains("value"), true);
}

// The development build, whose dashboard is the development server itself.
TEST(PageScript, TheDevelopmentBuildsDashboardIsTheDevelopmentServer) {
    StandIn development(3000);
    development.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(development, home);
    ASSERT_TRUE(wait_for_main(*app));
    EXPECT_EQ(app->value("main", "return location.origin;"), "http://localhost:3000");
    EXPECT_EQ(app->value("main", globals), json({"boolean", true, app->hello()["secret"],
                                                 "ws://localhost:" + app->hello()["port"].dump()}));
    EXPECT_EQ(app->value("main", open_main_socket), "opened");
    EXPECT_EQ(app->value("main", page_call("plugin:app|version")).contains("value"), true);
}

// A foreign https site, trusted as a real one would be.
TEST(PageScript, AForeignHttpsPageGetsNone) {
    if (!can_trust_in_namespace())
        GTEST_SKIP() << "needs a mount namespace and " << system_ca_bundle;
    TempDir certificates;
    auto tls = make_test_certificate(certificates.path().string());
    WsEcho foreign(tls);
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.page("/again", "<title>Dashboard again</title>");
    TempDir home;
    auto launched = launch_trusting(tls, certificates, dashboard.url("/"), home);
    GuiApp& app = *launched;
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(wait_for_main(app));
    const std::string secret = app.hello()["secret"];

    const std::string https_page = "https://localhost:" + std::to_string(foreign.port()) + "/page";
    app.navigate("main", https_page);
    ASSERT_TRUE(shows(app, "elsewhere")) << app.windows().dump();
    EXPECT_EQ(app.value("main", "return location.href;"), https_page);
    EXPECT_EQ(app.value("main", traces_of(secret)), json::array());
    EXPECT_EQ(app.value("main", "return typeof window.__DESKTOP__.invoke;"), "function");

    app.navigate("main", dashboard.url("/again"));
    ASSERT_TRUE(shows(app, "Dashboard again"));
    EXPECT_EQ(app.value("main", "return window.__TARVEX_WS_SECRET__;"), secret);
    EXPECT_EQ(app.value("main", open_main_socket), "opened");
}

} // namespace
} // namespace tarvex::test
