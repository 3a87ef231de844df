// The window group from the dashboard page of the real application, at GDK scale 1 and 2:
// every query against GTK's and GDK's own figures for the same window and monitors, the
// pointer moved through the X server, states changed through GTK, and the label argument.
#include "app/app_context.hpp"
#include "support/launch.hpp"
#include "support/page_call.hpp"
#include "support/wm_stand_in.hpp"
#include <csignal>

namespace tarvex::test {
namespace {

using nlohmann::json;

struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    explicit Dashboard(GuiApp::Env env = {}) {
        // An application gone early is a failure to report, not a signal ending the tests.
        signal(SIGPIPE, SIG_IGN);
        server.page("/", "<title>Dashboard</title><body></body>");
        app = launch_app(server, home, env);
        EXPECT_TRUE(wait_for_main(*app)) << app->process().err();
        EXPECT_TRUE(until([&] { return app->windows().size() == 1; })) << "the splash closes";
    }
    json call(const std::string& command, const json& args = json::object()) {
        return app->value("main", page_call(command, args));
    }
    json gtk(const std::string& label = "main") {
        return app->request({{"op", "gtk_window"}, {"label", label}})["window"];
    }
};

json size(int width, int height) {
    return {{"width", width}, {"height", height}};
}
json point(int x, int y) {
    return {{"x", x}, {"y", y}};
}
json value(json v) {
    return {{"value", std::move(v)}};
}

// On Wayland the window cannot be moved nor the pointer read, the scale is the output's
// (the harness gives the compositor's output the scale asked for) and GTK draws the title
// bar inside the window: the answers there are the window's place in its own decorations,
// as the README's table tells.
TEST(WindowGroup, QueriesAgreeWithGtkAtEachScale) {
    const bool x11 = !on_wayland();
    for (int scale : {1, 2}) {
        SCOPED_TRACE("GDK_SCALE=" + std::to_string(scale));
        Dashboard d({{"GDK_SCALE", std::to_string(scale)}});
        d.app->request({{"op", "move"}, {"label", "main"}, {"x", 40}, {"y", 30}});
        d.app->request({{"op", "resize"}, {"label", "main"}, {"width", 900}, {"height", 700}});
        ASSERT_TRUE(until([&] {
            auto g = d.gtk();
            if (!x11)
                return g["size"] == size(900, 700) && g["scale"] == scale &&
                       g["view"]["width"] == 900 &&
                       g["view"]["height"] == 700 - g["menu_height"].get<int>();
            return g.contains("frame") &&
                   g["frame"] == json({{"x", 40}, {"y", 30}, {"width", 900}, {"height", 700}});
        })) << d.gtk();
        // Physical pixels: even, so that scale 2 loses nothing on the way to GDK's units.
        if (x11) {
            d.app->request({{"op", "pointer"}, {"x", 310}, {"y", 220}});
            ASSERT_TRUE(until([&] {
                return d.call("plugin:window|cursor_position") == value(point(310, 220));
            })) << d.call("plugin:window|cursor_position");
        }

        json g = d.gtk();
        const int s = scale;
        ASSERT_EQ(g["scale"], s) << d.app->process().err();
        const json& v = g["view"];
        const int menu = g["menu_height"];
        EXPECT_GT(menu, 0);
        // The web view's area is the client area less the menu bar above it.
        EXPECT_EQ(v["width"], 900);
        EXPECT_EQ(v["height"], 700 - menu);
        if (x11) {
            EXPECT_EQ(v,
                      json({{"x", 40}, {"y", 30 + menu}, {"width", 900}, {"height", 700 - menu}}));
        }
        // GTK's own title bar, drawn in the window on Wayland only.
        const int title = g["title_bar"];
        EXPECT_EQ(title > 0, !x11) << g;
        EXPECT_EQ(seen_size(*d.app, g), size(900, 700 + title));

        const std::vector<std::pair<std::string, json>> table = {
            {"inner_size", size(v["width"].get<int>() * s, v["height"].get<int>() * s)},
            {"inner_position", x11 ? point(v["x"].get<int>() * s, v["y"].get<int>() * s)
                                   : point(0, (title + menu) * s)},
            {"outer_size", size(900 * s, (700 + title) * s)},
            {"outer_position", x11 ? point(40 * s, 30 * s) : point(0, 0)},
            {"scale_factor", s},
            {"title", "Tarvex"},
            {"theme", "light"},
            {"is_always_on_top", g["above"]},
            {"is_closable", g["deletable"]},
            {"is_decorated", g["decorated"]},
            {"is_enabled", g["sensitive"]},
            {"is_focused", g["active"]},
            {"is_fullscreen", g["fullscreen"]},
            {"is_maximizable", g["resizable"]},
            {"is_maximized", g["maximized"]},
            {"is_minimizable", true},
            {"is_minimized", g["iconified"]},
            {"is_resizable", g["resizable"]},
            {"is_visible", g["visible"]},
            {"get_all_windows", json({"main"})},
        };
        for (const auto& [command, expected] : table) {
            EXPECT_EQ(d.call("plugin:window|" + command), value(expected)) << command;
            // Named by label, the calling window answers the same.
            EXPECT_EQ(d.call("plugin:window|" + command, {{"label", "main"}}), value(expected))
                << command;
        }
        // What the states are on a fresh, focused window, beyond agreeing with GTK; the
        // headless compositor has no seat, so nothing has the focus there.
        EXPECT_EQ(g["active"], x11);
        EXPECT_EQ(g["decorated"], true);
        EXPECT_EQ(g["maximized"], false);

        // Monitors: GDK's, in physical pixels; the display's one screen is 1600 x 1000 pixels.
        json monitors = d.app->request({{"op", "gdk_monitors"}})["monitors"];
        ASSERT_EQ(monitors.size(), 1u) << monitors;
        const json& m = monitors[0];
        auto physical = [&](const json& r) {
            return json{{"size", size(r["width"].get<int>() * s, r["height"].get<int>() * s)},
                        {"position", point(r["x"].get<int>() * s, r["y"].get<int>() * s)}};
        };
        json expected = physical(m["geometry"]);
        expected["name"] = m["model"];
        expected["scaleFactor"] = m["scale"];
        expected["workArea"] = physical(m["workarea"]);
        EXPECT_EQ(expected["size"], size(1600, 1000));
        EXPECT_EQ(m["scale"], s);
        EXPECT_EQ(d.call("plugin:window|available_monitors"), value(json::array({expected})));
        EXPECT_EQ(d.call("plugin:window|current_monitor"), value(expected));
        EXPECT_EQ(d.call("plugin:window|primary_monitor"),
                  value(m["primary"] == true ? expected : json()));
        const std::vector<std::pair<json, json>> points = {
            {point(0, 0), expected},
            {point(1599, 999), expected},
            {json({{"x", 800.7}, {"y", 3}}), expected},
            {point(1600, 10), nullptr},
            {point(10, 1000), nullptr},
            {point(-1, 10), nullptr},
            {point(-100000, -100000), nullptr},
        };
        for (const auto& [p, answer] : points)
            EXPECT_EQ(d.call("plugin:window|monitor_from_point", p), value(answer)) << p;
        EXPECT_EQ(d.call("plugin:window|monitor_from_point", {{"x", "10"}, {"y", 10}}),
                  json({{"error", "Invalid arguments for command plugin:window|monitor_from_point: "
                                  "expected numbers x and y"}}));
    }
}

TEST(WindowGroup, StatesAreGtksOwnAndTheLabelNamesTheWindow) {
    Dashboard d;
    d.app->request({{"op", "gtk_set"},
                    {"label", "main"},
                    {"decorated", false},
                    {"deletable", false},
                    {"resizable", false},
                    {"title", "Renamed by GTK"}});
    d.app->request(
        {{"op", "setting"}, {"name", "gtk-application-prefer-dark-theme"}, {"value", true}});
    const std::vector<std::pair<std::string, json>> after = {
        {"is_decorated", false},   {"is_closable", false},      {"is_resizable", false},
        {"is_maximizable", false}, {"title", "Renamed by GTK"}, {"theme", "dark"},
    };
    for (const auto& [command, expected] : after)
        EXPECT_EQ(d.call("plugin:window|" + command), value(expected)) << command;
    // A window that cannot be resized is not maximized by the toggle.
    EXPECT_EQ(d.call("plugin:window|internal_toggle_maximize"), value(nullptr));
    EXPECT_EQ(d.gtk()["maximized"], false);
    EXPECT_EQ(d.call("plugin:window|is_maximized"), value(false));

    d.app->request({{"op", "gtk_set"}, {"label", "main"}, {"sensitive", false}});
    EXPECT_EQ(d.call("plugin:window|is_enabled"), value(false));

    for (const char* command : {"inner_size", "is_visible", "title", "internal_toggle_maximize"}) {
        EXPECT_EQ(d.call(std::string("plugin:window|") + command, {{"label", "nowhere"}}),
                  json({{"error", "Window \"nowhere\" not found"}}))
            << command;
        EXPECT_EQ(d.call(std::string("plugin:window|") + command, {{"label", 7}}),
                  json({{"error", std::string("Invalid argument label for command plugin:window|") +
                                      command + ": expected a string"}}))
            << command;
    }
    // The splash window, closed by now, is no window either.
    EXPECT_EQ(d.call("plugin:window|title", {{"label", "splashscreen"}}),
              json({{"error", "Window \"splashscreen\" not found"}}));
    // No setter is granted.
    EXPECT_EQ(d.call("plugin:window|set_title", {{"value", "x"}}),
              refused("plugin:window|set_title"));
}

// Maximized, kept above and full screen are states a window manager keeps; a stand-in
// speaking the freedesktop protocol keeps them here.
TEST(WindowGroup, StatesKeptByTheWindowManagerReachThePage) {
    if (on_wayland())
        GTEST_SKIP() << "the window manager stand-in is an X11 client";
    Dashboard d;
    WmStandIn wm(d.app->display());
    EXPECT_EQ(d.call("plugin:window|is_maximized"), value(false));
    for (bool on : {true, false}) {
        EXPECT_EQ(d.call("plugin:window|internal_toggle_maximize"), value(nullptr));
        ASSERT_TRUE(until([&] { return d.gtk()["maximized"] == on; })) << d.gtk();
        EXPECT_EQ(d.call("plugin:window|is_maximized"), value(on));
    }
    // GDK keeps no "above" state for a mapped X11 window: the window system's is read.
    for (bool on : {true, false}) {
        d.app->request({{"op", "gtk_set"}, {"label", "main"}, {"above", on}});
        EXPECT_TRUE(until([&] { return d.call("plugin:window|is_always_on_top") == value(on); }))
            << on;
    }
    for (bool on : {true, false}) {
        d.app->request({{"op", "gtk_set"}, {"label", "main"}, {"fullscreen", on}});
        ASSERT_TRUE(until([&] { return d.gtk()["fullscreen"] == on; })) << d.gtk();
        EXPECT_EQ(d.call("plugin:window|is_fullscreen"), value(on));
    }
}

// As a new user's dashboard would try them: every granted identifier of the three groups,
// with no arguments, does its work or names what it is missing.
TEST(WindowGroup, EveryGrantedWindowWebviewAndPathCommandAnswers) {
    Dashboard d;
    std::vector<std::string> ours;
    for (const auto& command : app::granted_commands())
        for (const char* group : {"plugin:window|", "plugin:webview|", "plugin:path|"})
            if (command.rfind(group, 0) == 0)
                ours.push_back(command);
    ASSERT_EQ(ours.size(), 26u + 5u + 8u);
    for (const auto& command : ours) {
        json answer = d.call(command);
        ASSERT_TRUE(answer.contains("value") || answer.contains("error")) << command << answer;
        if (answer.contains("error")) {
            const std::string error = answer["error"];
            EXPECT_EQ(error.find("not found"), std::string::npos) << command << ": " << error;
            EXPECT_EQ(error.find("not allowed"), std::string::npos) << command << ": " << error;
            // Wayland tells no program where the pointer is on the screen.
            if (on_wayland() && command == "plugin:window|cursor_position")
                EXPECT_EQ(error.rfind("Cursor position unavailable: Wayland", 0), 0u) << error;
            else
                EXPECT_EQ(error.rfind("Invalid argument", 0), 0u) << command << ": " << error;
        }
    }
}

TEST(WindowGroup, WhileTheDashboardLoadsItsWindowIsHidden) {
    StandIn server;
    TempDir home;
    // The page asks at once; its load cannot finish (and show the window) before the
    // image is released.
    server.page("/", "<title>Dashboard</title><script>const w = window.__DESKTOP__.window;"
                     "w.isVisible().then(v => { window.early = v; });"
                     "w.innerSize().then(s => { window.earlySize = s; });"
                     "addEventListener('load', () => {"
                     "  window.loadSize = [innerWidth, innerHeight]; });</script>"
                     "<img src='/held.png'>");
    server.hold("/held.png");
    auto app = launch_app(server, home);
    ASSERT_TRUE(until([&] { return app->value("main", "return window.earlySize;").is_object(); }));
    EXPECT_EQ(app->value("main", "return window.early;"), false);
    // Not on screen yet: the size it opens with.
    EXPECT_EQ(app->value("main", "return window.earlySize;"), size(1440, 900));
    EXPECT_EQ((*app->window("main"))["visible"], false);
    server.release("/held.png");
    ASSERT_TRUE(wait_for_main(*app)) << app->process().err();
    EXPECT_EQ(app->value("main", page_call("plugin:window|is_visible")), value(true));
    // Shown, the same: the web view's area, with the menu bar above it.
    EXPECT_EQ(app->value("main", page_call("plugin:window|inner_size")), value(size(1440, 900)));
    EXPECT_EQ(app->value("main", "return [innerWidth, innerHeight];"), json({1440, 900}));
    // A page that lays itself out at load, still hidden then, has the room it will be shown in.
    EXPECT_EQ(app->value("main", "return window.loadSize;"), json({1440, 900}));
}

TEST(WindowGroup, PageHelpersReachTheCommands) {
    Dashboard d;
    json got = d.app->value("main", R"(
      const w = window.__DESKTOP__.window;
      return {
        size: await w.innerSize(), named: await w.innerSize('main'), title: await w.title(),
        all: await w.getAllWindows(), scale: await w.scaleFactor(),
        monitors: (await w.availableMonitors()).length,
        point: await w.monitorFromPoint(-1, -1), toggled: await w.toggleMaximize(),
        unknown: await w.isVisible('nowhere').catch(e => e.message)
      };)");
    EXPECT_EQ(got["named"], got["size"]);
    if (on_wayland()) {
        // The compositor acts on the toggle (nothing does under the bare Xvfb): the window
        // is maximized, larger than before.
        EXPECT_TRUE(until([&] {
            return d.gtk()["maximized"] == true &&
                   d.call("plugin:window|inner_size")["value"]["width"] > got["size"]["width"];
        })) << d.gtk();
    } else {
        EXPECT_EQ(got["size"], d.call("plugin:window|inner_size")["value"]);
    }
    EXPECT_EQ(got["title"], "Tarvex");
    EXPECT_EQ(got["all"], json({"main"}));
    EXPECT_EQ(got["scale"], 1);
    EXPECT_EQ(got["monitors"], 1);
    EXPECT_EQ(got["point"], nullptr);
    EXPECT_EQ(got["toggled"], nullptr);
    EXPECT_EQ(got["unknown"], "Window \"nowhere\" not found");
}

} // namespace
} // namespace tarvex::test
