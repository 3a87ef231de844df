// Start-up as the user sees it: splash first, the dashboard loading out of sight, then the
// main window; the notice when the dashboard does not come; where web data is kept.
#include "support/launch.hpp"
#include "support/loopback.hpp"
#include "support/page_call.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

const char* dashboard_page = R"(<!doctype html><html><head><title>Dashboard</title></head>
<body><h1>Dashboard</h1><img src="/slow.png"></body></html>)";

const char* notice_shown = R"(
  var el = document.getElementById('load-error');
  return el ? getComputedStyle(el).display : 'missing';)";

TEST(Launch, SplashFirstThenTheMainWindowOnceTheDashboardHasLoaded) {
    StandIn dashboard;
    dashboard.page("/", dashboard_page);
    dashboard.page("/slow.png", "");
    dashboard.hold("/slow.png"); // the document arrives, its load does not finish
    TempDir home;
    auto app = launch_app(dashboard, home, {{"TARVEX_TEST_NOTICE_DELAY_MS", "60000"}});

    auto windows = app->request({{"op", "windows"}});
    auto splash = app->window("splashscreen");
    auto main = app->window("main");
    ASSERT_TRUE(splash && main) << windows.dump();
    EXPECT_TRUE((*splash)["visible"].get<bool>());
    EXPECT_FALSE((*main)["visible"].get<bool>());
    // The inner size is the web view's, 1440 x 900; the menu bar comes on top of it.
    auto splash_view = app->request({{"op", "gtk_window"}, {"label", "splashscreen"}})["window"];
    const int menu = splash_view["menu_height"];
    EXPECT_GT(menu, 0) << splash_view;
    EXPECT_EQ(splash_view["view"]["width"], 1440);
    EXPECT_EQ(splash_view["view"]["height"], 900);
    for (const auto& w : {*splash, *main}) {
        EXPECT_EQ(w["title"], "Tarvex");
        EXPECT_EQ(w["width"], 1440);
        EXPECT_EQ(w["height"], 900 + menu);
        EXPECT_EQ(w["icon"], 32);
    }
    EXPECT_EQ((*splash)["url"], "app://localhost/splashscreen.html");
    EXPECT_EQ((*main)["url"], dashboard.url("/"));
    // Centred on the 1600 x 1000 screen. A Wayland compositor places windows itself and
    // tells no program where: GTK's figure there is no place on the screen.
    if (app->backend() == DisplayBackend::x11) {
        EXPECT_EQ((*splash)["x"], (1600 - 1440) / 2);
        EXPECT_EQ((*splash)["y"], (1000 - 900 - menu) / 2);
    }

    // The splash page: logo from the local pages at 72 x 72 with rounded corners, a
    // spinner, the notice hidden.
    ASSERT_TRUE(until([&] {
        return app->value("splashscreen", "return document.readyState + ' ' + document.title;") ==
               "complete Tarvex";
    }));
    auto page = app->value("splashscreen", R"(
      var img = document.querySelector('img');
      await img.decode();
      var spinner = getComputedStyle(document.querySelector('.spinner'));
      var notice = document.getElementById('load-error');
      return {title: document.title, lang: document.documentElement.lang,
              src: img.getAttribute('src'), alt: img.alt, natural: img.naturalWidth,
              width: img.width, height: img.height, radius: getComputedStyle(img).borderRadius,
              spin: spinner.animationDuration, spinnerWidth: spinner.width,
              notice: getComputedStyle(notice).display, noticeClass: notice.className,
              text: notice.innerText, color: getComputedStyle(notice).color,
              background: getComputedStyle(document.body).backgroundColor};)");
    EXPECT_EQ(page["title"], "Tarvex");
    EXPECT_EQ(page["lang"], "en");
    EXPECT_EQ(page["src"], "/icon.png");
    EXPECT_EQ(page["alt"], "Tarvex");
    EXPECT_EQ(page["natural"], 128) << page.dump();
    EXPECT_EQ(page["width"], 72);
    EXPECT_EQ(page["height"], 72);
    EXPECT_EQ(page["radius"], "16px");
    EXPECT_EQ(page["spin"], "0.75s");
    EXPECT_EQ(page["spinnerWidth"], "20px");
    EXPECT_EQ(page["notice"], "none");
    EXPECT_EQ(page["noticeClass"], "error");
    EXPECT_EQ(page["text"],
              "Something went wrong.\nReminder: an internet connection is required to load "
              "Tarvex.");
    EXPECT_EQ(page["color"], "rgb(220, 38, 38)");
    EXPECT_EQ(page["background"], "rgb(255, 255, 255)");
    // An unknown local page is a plain 404.
    EXPECT_EQ(app->value("splashscreen", "return (await fetch('/nope.html')).status;"), 404);

    // The dashboard's document is there, but it has not finished loading: still hidden.
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Dashboard"; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window_is(*app, "main", "visible", false));
    EXPECT_TRUE(window_is(*app, "splashscreen", "visible", true));

    dashboard.release("/slow.png");
    ASSERT_TRUE(wait_for_main(*app)) << app->windows().dump();
    EXPECT_TRUE(until([&] { return !app->window("splashscreen"); }));
    EXPECT_TRUE(window_is(*app, "main", "visible", true));

    // The minimum size holds, the web view's.
    app->request({{"op", "resize"}, {"label", "main"}, {"width", 300}, {"height", 200}});
    EXPECT_TRUE(until([&] {
        auto w = app->window("main");
        return w && (*w)["width"] == 800 && (*w)["height"] == 600 + menu;
    })) << app->windows().dump();
    EXPECT_TRUE(until([&] {
        auto g = app->request({{"op", "gtk_window"}, {"label", "main"}})["window"];
        return g["view"]["width"] == 800 && g["view"]["height"] == 600;
    })) << app->request({{"op", "gtk_window"}, {"label", "main"}});
}

TEST(Launch, TheNoticeAppearsAfterTheDelayWhileTheDashboardDoesNotLoad) {
    StandIn dashboard;
    dashboard.page("/", dashboard_page);
    dashboard.page("/slow.png", "");
    dashboard.hold("/");
    TempDir home;
    auto app = launch_app(dashboard, home, {{"TARVEX_TEST_NOTICE_DELAY_MS", "1500"}});
    ASSERT_TRUE(until([&] {
        return app->value("splashscreen", "return document.readyState + ' ' + document.title;") ==
               "complete Tarvex";
    }));
    EXPECT_EQ(app->value("splashscreen", notice_shown), "none");
    ASSERT_TRUE(until([&] { return app->value("splashscreen", notice_shown) == "block"; }));
    EXPECT_TRUE(window_is(*app, "main", "visible", false));
    EXPECT_TRUE(window_is(*app, "splashscreen", "visible", true));

    // A late load still brings the main window and closes the splash.
    dashboard.release("/");
    ASSERT_TRUE(wait_for_main(*app));
    EXPECT_TRUE(until([&] { return !app->window("splashscreen"); }));
}

// The dashboard address is read for its origin as a browser reads it: written with an
// upper-case host, a query and a fragment, its page is still the one granted the bridge, and
// its own requests to the command server still pass the cross-origin check, which compares
// the Origin header exactly.
TEST(Launch, TheDashboardsOriginIsReadFromItsAddressAsABrowserReadsIt) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir home;
    const std::string written =
        "http://LocalHost:" + std::to_string(dashboard.port()) + "/?from=build#top";
    GuiApp app(TARVEX_GUI_LAUNCHER, home.path(), {{"TARVEX_TEST_DASHBOARD_URL", written}});
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(wait_for_main(app));
    EXPECT_EQ(app.value("main", page_call("plugin:event|emit", {{"event", "ping"}})),
              nlohmann::json({{"value", nullptr}}));
    // The server may still be starting when the page has loaded.
    nlohmann::json answer;
    until([&] {
        answer = app.value("main", R"(
      try {
        const r = await fetch(window.__TARVEX_WS_URL__.replace('ws:', 'http:') + '/session', {
          method: 'POST',
          headers: {authorization: window.__TARVEX_WS_SECRET__,
                    'content-type': 'application/json'},
          body: JSON.stringify({clientId: '00000000-0000-4000-8000-000000000000'})});
        return {status: r.status, body: await r.text()};
      } catch (e) { return {error: String(e)}; })");
        return answer.contains("status");
    });
    EXPECT_EQ(answer, nlohmann::json({{"status", 400}, {"body", "Invalid connection id"}}));
}

TEST(Launch, ADashboardThatCannotBeReachedLeavesTheSplashWithItsNotice) {
    // A port nobody listens on: the load fails at once.
    std::uint16_t closed_port;
    {
        boost::asio::io_context ioc;
        boost::asio::ip::tcp::acceptor a(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
        closed_port = a.local_endpoint().port();
    }
    TempDir home;
    GuiApp app(
        TARVEX_GUI_LAUNCHER, home.path(),
        {{"TARVEX_TEST_DASHBOARD_URL", "http://localhost:" + std::to_string(closed_port) + "/"},
         {"TARVEX_TEST_NOTICE_DELAY_MS", "1500"}});
    ASSERT_TRUE(app.started()) << app.process().err();
    ASSERT_TRUE(until([&] { return app.value("splashscreen", notice_shown) == "block"; }));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(window_is(app, "main", "visible", false));
    EXPECT_TRUE(window_is(app, "splashscreen", "visible", true));
    // Still responsive.
    EXPECT_EQ(app.value("splashscreen", "return 6 * 7;"), 42);
    EXPECT_FALSE(app.process().wait(0ms));
}

// A window that cannot be made, or no display at all: start-up ends with 101 and a message
// that names the failure, before the server starts.
TEST(Launch, AFailedSetUpEndsTheProcessWith101) {
    struct Case {
        const char* name;
        GuiApp::Env env;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"main window",
         {{"TARVEX_TEST_DASHBOARD_URL", "ftp://localhost/"}},
         "error while running tarvex application: window \"main\": invalid page address "
         "\"ftp://localhost/\"\n"},
        {"no display",
         {{"DISPLAY", ""}, {"WAYLAND_DISPLAY", ""}},
         "error while running tarvex application: cannot open a display\n"},
    };
    for (const auto& c : cases) {
        TempDir home;
        GuiApp app(TARVEX_GUI_LAUNCHER, home.path(), c.env);
        EXPECT_FALSE(app.started()) << c.name;
        auto status = app.process().wait(30s);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(*status, 101) << c.name;
        // Web processes on their way out may add lines of their own.
        const std::string err = "\n" + app.process().err();
        EXPECT_NE(err.find("\n" + std::string(c.message)), std::string::npos)
            << c.name << ": " << err;
        EXPECT_EQ(app.process().out().find("listening"), std::string::npos) << c.name;
    }
}

// pid -> parent pid, for every process.
std::map<int, int> parents() {
    std::map<int, int> result;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        std::ifstream in(entry.path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), {});
        // "pid (comm) state ppid ...": comm may hold spaces and parentheses.
        auto close = stat.rfind(')');
        if (close == std::string::npos)
            continue;
        std::istringstream rest(stat.substr(close + 1));
        std::string state;
        int ppid = 0;
        if (rest >> state >> ppid)
            result[std::stoi(name)] = ppid;
    }
    return result;
}

std::string link_of(const fs::path& path) {
    std::error_code ec;
    auto target = fs::read_symlink(path, ec);
    return ec ? std::string() : target.string();
}

// The web content processes started under the application.
std::vector<int> web_processes(int app) {
    std::vector<int> found;
    auto all = parents();
    for (const auto& [pid, ppid] : all) {
        bool below = false;
        for (int p = ppid; p > 1 && !below; p = all.count(p) ? all[p] : 0)
            below = p == app;
        if (below && link_of("/proc/" + std::to_string(pid) + "/exe").ends_with("WebKitWebProcess"))
            found.push_back(pid);
    }
    return found;
}

TEST(Launch, WebContentRunsInWebKitsSandbox) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*app));
    auto web = web_processes(app->process().pid());
    ASSERT_FALSE(web.empty());
    const std::string ours = link_of("/proc/self/ns/pid");
    const std::string app_ns = link_of("/proc/" + std::to_string(app->process().pid()) + "/ns/pid");
    EXPECT_EQ(app_ns, ours);
    // Each in a process namespace of its own, where it cannot see the application.
    for (int pid : web) {
        auto ns = link_of("/proc/" + std::to_string(pid) + "/ns/pid");
        EXPECT_FALSE(ns.empty()) << pid;
        EXPECT_NE(ns, ours) << pid;
    }
}

TEST(Launch, ANavigationRunsThePageScriptAndTheLoadHandlerAgain) {
    StandIn dashboard;
    dashboard.page("/", "<title>one</title>");
    dashboard.page("/two", "<title>two</title><script>window.seen = window.__TARVEX_WS_URL__;"
                           "</script>");
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*app));
    auto port = app->hello()["port"].get<int>();
    app->navigate("main", dashboard.url("/two"));
    EXPECT_TRUE(until([&] {
        return app->value("main", "return document.title + ' ' + window.seen;") ==
               "two ws://localhost:" + std::to_string(port);
    }));
    // Still the focused window; the headless Wayland compositor has no seat, so no window
    // has the focus there.
    EXPECT_TRUE(window_is(*app, "main", "active", app->backend() == DisplayBackend::x11));
}

TEST(Launch, WebDataIsKeptUnderTheBundleIdentifierAcrossLaunches) {
    StandIn dashboard;
    dashboard.page("/", "<title>signed in?</title>", "text/html",
                   {{"Set-Cookie", "session=kept; Max-Age=3600; Path=/"}});
    dashboard.page("/check", "<title>check</title>");
    TempDir home;
    {
        auto app = launch_app(dashboard, home);
        ASSERT_TRUE(wait_for_main(*app));
        EXPECT_EQ(app->value("main", "return document.cookie;"), "session=kept");
        app->value("main", "localStorage.setItem('k', 'v'); return true;");
        // Closing the last window ends the application normally.
        app->request({{"op", "user_close"}, {"label", "main"}});
        auto status = app->process().wait(30s);
        ASSERT_TRUE(status);
        EXPECT_EQ(*status, 0);
    }
    const fs::path data = home.path() / ".local/share/dev.tarvex.desktop.companion";
    EXPECT_TRUE(fs::exists(data / "cookies.sqlite"));
    // Nothing under the program's own name.
    EXPECT_FALSE(fs::exists(home.path() / ".local/share/tarvex-desktop-gui"));
    EXPECT_FALSE(fs::exists(home.path() / ".cache/tarvex-desktop-gui"));

    dashboard.page("/", "<title>second</title>");
    auto again = launch_app(dashboard, home);
    ASSERT_TRUE(wait_for_main(*again));
    EXPECT_EQ(again->value("main", "return document.cookie;"), "session=kept");
}

// The web data holds the signed-in dashboard's session cookie: its directories are the
// user's alone, whether the launch makes them or finds them open to others.
TEST(Launch, WebDataDirectoriesAreTheUsersAlone) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>", "text/html",
                   {{"Set-Cookie", "session=kept; Max-Age=3600; Path=/"}});
    struct Case {
        const char* name;
        std::optional<fs::perms> existing;
    };
    const std::vector<Case> cases = {{"made by the launch", std::nullopt},
                                     {"found readable by all", fs::perms(0755)},
                                     {"found writable by all", fs::perms(0777)}};
    for (const auto& c : cases) {
        TempDir home;
        const fs::path data = home.path() / ".local/share/dev.tarvex.desktop.companion";
        const fs::path cache = home.path() / ".cache/dev.tarvex.desktop.companion";
        if (c.existing)
            for (const auto& dir : {data, cache}) {
                fs::create_directories(dir);
                fs::permissions(dir, *c.existing);
            }
        auto app = launch_app(dashboard, home);
        ASSERT_TRUE(wait_for_main(*app)) << c.name;
        EXPECT_EQ(app->value("main", "return document.cookie;"), "session=kept") << c.name;
        for (const auto& dir : {data, cache})
            EXPECT_EQ(fs::status(dir).permissions(), fs::perms::owner_all) << c.name << ": " << dir;
        EXPECT_TRUE(until([&] { return fs::exists(data / "cookies.sqlite"); })) << c.name;
    }
}

// Whether anyone could bind the launch's port, on either loopback address.
bool port_is_free(std::uint16_t port) {
    boost::asio::io_context ioc;
    for (const char* address : {"127.0.0.1", "::1"}) {
        boost::system::error_code ec;
        boost::asio::ip::tcp::acceptor a(ioc);
        boost::asio::ip::tcp::endpoint at(boost::asio::ip::make_address(address), port);
        a.open(at.protocol(), ec);
        // A connection of another test may have had the port as its own end and left it in
        // TIME_WAIT for a minute; only a listener still holding it counts.
        if (!ec)
            a.set_option(boost::asio::socket_base::reuse_address(true), ec);
        if (!ec)
            a.bind(at, ec);
        if (ec)
            return false;
    }
    return true;
}

// With the dashboard's load failed, closing the splash would leave nothing on screen and
// nothing coming: the program ends with 0, its port free, whether the load failed before
// the splash was closed or after.
TEST(Launch, NothingLeftOnScreenAfterAFailedLoadEndsTheProgram) {
    struct Case {
        const char* name;
        bool close_first;
    };
    for (const Case c : {Case{"load failed, then the splash closed", false},
                         Case{"splash closed, then the load failed", true}}) {
        // Takes the connection and never answers; closing it fails the load.
        auto dashboard = std::make_unique<HeldPort>();
        TempDir home;
        GuiApp app(TARVEX_GUI_LAUNCHER, home.path(),
                   {{"TARVEX_TEST_DASHBOARD_URL",
                     "http://127.0.0.1:" + std::to_string(dashboard->port) + "/"},
                    {"TARVEX_TEST_NOTICE_DELAY_MS", "60000"}});
        ASSERT_TRUE(app.started()) << app.process().err();
        const std::uint16_t port = app.hello()["port"];
        // The server has it (no connection made, so none lingers after the end).
        ASSERT_TRUE(until([&] { return !port_is_free(port); })) << c.name;
        ASSERT_TRUE(until([&] {
            return app.value("splashscreen", "return document.readyState;") == "complete";
        }));
        if (c.close_first) {
            app.request({{"op", "user_close"}, {"label", "splashscreen"}});
            ASSERT_TRUE(until([&] { return !app.window("splashscreen"); })) << c.name;
            EXPECT_TRUE(window_is(app, "main", "visible", false)) << c.name;
            EXPECT_FALSE(app.process().wait(500ms)) << c.name;
            dashboard.reset();
        } else {
            dashboard.reset();
            ASSERT_TRUE(until([&] {
                auto main = app.window("main");
                return main && (*main)["load"] == "failed";
            })) << c.name;
            EXPECT_FALSE(app.process().wait(500ms)) << c.name;
            app.request({{"op", "user_close"}, {"label", "splashscreen"}});
        }
        auto status = app.process().wait(30s);
        ASSERT_TRUE(status) << c.name;
        EXPECT_EQ(*status, 0) << c.name;
        EXPECT_TRUE(until([&] { return port_is_free(port); })) << c.name;
    }
}

TEST(Launch, ClosingTheSplashDuringASlowLoadStillLeadsToTheMainWindow) {
    StandIn dashboard;
    dashboard.page("/", "<title>Dashboard</title>");
    dashboard.hold("/");
    TempDir home;
    auto app = launch_app(dashboard, home);
    ASSERT_TRUE(until([&] { return dashboard.hits("/") > 0; }));
    app->request({{"op", "user_close"}, {"label", "splashscreen"}});
    ASSERT_TRUE(until([&] { return !app->window("splashscreen"); }));
    EXPECT_FALSE(app->process().wait(500ms));
    EXPECT_TRUE(window_is(*app, "main", "visible", false));
    dashboard.release("/");
    ASSERT_TRUE(wait_for_main(*app));
    EXPECT_TRUE(window_is(*app, "main", "visible", true));
    EXPECT_EQ(app->value("main", "return document.title;"), "Dashboard");
}

} // namespace
} // namespace tarvex::test
