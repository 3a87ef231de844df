// The webview group from the dashboard page of the real application: a window opened by
// the page, whose own page is refused every command and gets no page script; the list of
// web views, their place and size against GTK's; bad options; WebKit's inspector.
#include "support/launch.hpp"
#include "support/page_call.hpp"

namespace tarvex::test {
namespace {

using nlohmann::json;

struct Dashboard {
    StandIn server;
    TempDir home;
    std::unique_ptr<GuiApp> app;

    Dashboard() {
        server.page("/", "<title>Dashboard</title><body></body>");
        server.page("/other", "<title>Other</title><body>other</body>");
        app = launch_app(server, home);
        EXPECT_TRUE(wait_for_main(*app)) << app->process().err();
        // The tests compare complete window lists, so a splash window still open would spoil their
        // first answers.
        EXPECT_TRUE(until([&] { return app->windows().size() == 1; })) << "the splash closes";
    }
    // The label parameter picks the window whose page makes the call; a "label" inside args names
    // the window the command is about. The two differ when the dashboard asks about "extra".
    json call(const std::string& command, const json& args = json::object(),
              const std::string& label = "main") {
        return app->value(label, page_call(command, args));
    }
    json gtk(const std::string& label) {
        return app->request({{"op", "gtk_window"}, {"label", label}})["window"];
    }
};

// Builds the answer expected from a command that succeeds. Braces decide the shape:
// value({"main"}) holds an array of one string, value("main") the string itself.
json value(json v) {
    return {{"value", std::move(v)}};
}

TEST(WebviewGroup, APageWindowIsOpenedAndItsPageRefusedEveryCommand) {
    Dashboard d;
    EXPECT_EQ(d.call("plugin:webview|create_webview_window", {{"label", "extra"},
                                                              {"url", d.server.url("/other")},
                                                              {"title", "Extra"},
                                                              {"width", 500},
                                                              {"height", 300},
                                                              {"resizable", false}}),
              value("extra"));
    ASSERT_TRUE(until([&] { return d.app->value("extra", "return document.title;") == "Other"; }));
    auto extra = d.app->window("extra");
    ASSERT_TRUE(extra);
    EXPECT_EQ((*extra)["title"], "Extra");
    EXPECT_EQ((*extra)["visible"], true);

    // Its page has the page API but not the dashboard's secret, and every command is
    // refused there, from each group and the program's own.
    EXPECT_EQ(d.app->value("extra", "return [typeof window.__DESKTOP__, "
                                    "typeof window.__TARVEX_WS_SECRET__, "
                                    "typeof window.__TARVEX_DESKTOP__];"),
              json({"object", "undefined", "undefined"}));
    for (const std::string command :
         {"plugin:window|title", "plugin:window|inner_size", "plugin:webview|get_all_webviews",
          "plugin:webview|create_webview_window", "plugin:webview|internal_toggle_devtools",
          "plugin:path|basename", "plugin:app|name", "plugin:event|emit", "get_tarvex_version",
          "is_tarvex_installed"})
        EXPECT_EQ(d.call(command, {{"label", "x"}, {"url", "https://example.com/"}}, "extra"),
                  refused(command));

    // From the dashboard: the new web view, its size and place against GTK's.
    EXPECT_EQ(d.call("plugin:webview|get_all_webviews"), value({"main", "extra"}));
    EXPECT_EQ(d.call("plugin:window|get_all_windows"), value({"main", "extra"}));
    json g = d.gtk("extra");
    const int menu = g["menu_height"];
    // GTK's size of the window, without the decorations (on Wayland GTK draws them itself).
    EXPECT_EQ(g["size"]["width"], 500);
    // The size asked for is the web view's; the menu bar comes on top.
    EXPECT_GT(menu, 0);
    EXPECT_EQ(g["size"]["height"], 300 + menu);
    EXPECT_EQ(g["view"]["height"], 300);
    const std::vector<std::pair<std::string, json>> table = {
        {"plugin:webview|webview_size", {{"width", 500}, {"height", 300}}},
        {"plugin:webview|webview_position", {{"x", 0}, {"y", menu}}},
        {"plugin:window|inner_size", {{"width", 500}, {"height", 300}}},
        {"plugin:window|title", "Extra"},
        {"plugin:window|is_resizable", false},
        {"plugin:window|is_maximizable", false},
        {"plugin:window|is_decorated", true},
    };
    for (const auto& [command, expected] : table)
        EXPECT_EQ(d.call(command, {{"label", "extra"}}), value(expected)) << command;
    EXPECT_EQ(d.call("plugin:webview|webview_position"),
              value({{"x", 0}, {"y", d.gtk("main")["menu_height"]}}));
    EXPECT_EQ(d.call("plugin:webview|webview_size", {{"label", "gone"}}),
              json({{"error", "Window \"gone\" not found"}}));

    // The user closes it: it is gone from the lists, and the dashboard is still there.
    d.app->request({{"op", "user_close"}, {"label", "extra"}});
    ASSERT_TRUE(until([&] { return !d.app->window("extra"); }));
    EXPECT_EQ(d.call("plugin:webview|get_all_webviews"), value({"main"}));
}

TEST(WebviewGroup, BadOptionsAreRefusedAndNoWindowIsMade) {
    Dashboard d;
    const std::string url = d.server.url("/other");
    const std::string cmd = "plugin:webview|create_webview_window";
    // Builds the full error for one bad option, so that a row in the table below names just the
    // option and the rule it breaks.
    auto invalid = [&](const std::string& name, const std::string& expected) {
        return json{{"error", "Invalid argument " + name + " for command " + cmd + ": expected " +
                                  expected}};
    };
    const std::string label_rule = "1 to 128 letters, digits, '-', '_', '/' or ':'";
    // Each row spoils one option and leaves the others good, so the error can have one cause. The
    // values sit near the limits: 129 letters against 128, a width of 0 against 1, and "300" as
    // text where a number is needed.
    const std::vector<std::pair<json, json>> table = {
        {{{"label", "main"}, {"url", url}}, {{"error", "Window label \"main\" is reserved"}}},
        {{{"label", "splashscreen"}, {"url", url}},
         {{"error", "Window label \"splashscreen\" is reserved"}}},
        {{{"url", url}}, invalid("label", "a string")},
        {{{"label", ""}, {"url", url}}, invalid("label", label_rule)},
        {{{"label", "two words"}, {"url", url}}, invalid("label", label_rule)},
        {{{"label", std::string(129, 'a')}, {"url", url}}, invalid("label", label_rule)},
        {{{"label", "w"}}, invalid("url", "an http or https address")},
        {{{"label", "w"}, {"url", "file:///etc/passwd"}},
         invalid("url", "an http or https address")},
        {{{"label", "w"}, {"url", "tarvex://localhost/splashscreen.html"}},
         invalid("url", "an http or https address")},
        {{{"label", "w"}, {"url", "javascript:alert(1)"}},
         invalid("url", "an http or https address")},
        {{{"label", "w"}, {"url", "not an address"}}, invalid("url", "an http or https address")},
        {{{"label", "w"}, {"url", url}, {"width", 0}},
         invalid("width", "a number of logical pixels from 1 to 16384")},
        {{{"label", "w"}, {"url", url}, {"height", "300"}},
         invalid("height", "a number of logical pixels from 1 to 16384")},
        {{{"label", "w"}, {"url", url}, {"resizable", "no"}}, invalid("resizable", "a boolean")},
        {{{"label", "w"}, {"url", url}, {"title", 5}}, invalid("title", "a string")},
    };
    for (const auto& [args, expected] : table)
        EXPECT_EQ(d.call(cmd, args), expected) << args;
    // The list still holds the dashboard alone, so no refused request left a window behind.
    EXPECT_EQ(d.call("plugin:window|get_all_windows"), value({"main"}));

    // A label in use is refused; the first window stays as it was.
    EXPECT_EQ(d.call(cmd, {{"label", "w"}, {"url", url}, {"visible", false}}), value("w"));
    EXPECT_EQ(d.call(cmd, {{"label", "w"}, {"url", url}}),
              json({{"error", "A window labelled \"w\" exists already"}}));
    EXPECT_EQ(d.call("plugin:window|is_visible", {{"label", "w"}}), value(false));
    // However many the page asks for, it keeps at most eight open.
    for (int i = 1; i < 8; ++i)
        ASSERT_EQ(
            d.call(cmd, {{"label", "n" + std::to_string(i)}, {"url", url}, {"visible", false}}),
            value("n" + std::to_string(i)));
    EXPECT_EQ(d.call(cmd, {{"label", "n8"}, {"url", url}, {"visible", false}}),
              json({{"error", "Too many windows: pages may keep 8 open at once"}}));
}

TEST(WebviewGroup, DevtoolsOpenAndCloseForTheCallingView) {
    Dashboard d;
    // The command only toggles, so the test first makes sure that the inspector starts out closed.
    EXPECT_EQ(d.gtk("main")["inspector"], false);
    EXPECT_EQ(d.call("plugin:webview|internal_toggle_devtools"), value(nullptr));
    // The command's answer does not wait for the inspector, so its state is polled. The second
    // toggle is sent once the first has taken effect.
    EXPECT_TRUE(until([&] { return d.gtk("main")["inspector"] == true; }));
    EXPECT_EQ(d.call("plugin:webview|internal_toggle_devtools"), value(nullptr));
    EXPECT_TRUE(until([&] { return d.gtk("main")["inspector"] == false; }));
}

} // namespace
} // namespace tarvex::test
