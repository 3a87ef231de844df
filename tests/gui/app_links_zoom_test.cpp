// What a user does with real keys and a real mouse: links meant for a new window in a page
// whose calls the capability refuses reach the desktop's handler (an xdg-open on the PATH that
// notes its arguments), and the view zooms with Ctrl and plus, minus, 0 or the wheel.
#include "support/fake_xdg_open.hpp"
#include "support/launch.hpp"

#include <filesystem>
#include <fstream>
#include <thread>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Links one under the other, each 300 x 30 pixels, the n-th at y = 40 n + 10.
std::string links_page(const std::vector<std::pair<std::string, std::string>>& links) {
    std::string page = R"(<title>Foreign</title><body style='margin:0'><script>
      addEventListener('message', () => {
        document.getElementById('l5').click();
        document.getElementById('l1').dispatchEvent(
            new MouseEvent('click', {bubbles: true, cancelable: true, ctrlKey: true}));
        window.open('https://example.com/opened', '_blank');
        setTimeout(() => { window.scripted = true; }, 500);
      });
      setTimeout(() => postMessage('go', '*'), 3000);</script>)";
    int n = 0;
    for (const auto& [href, target] : links) {
        page += "<a id='l" + std::to_string(n) + "' href='" + href + "'" +
                (target.empty() ? "" : " target='" + target + "'") +
                " style='position:absolute;display:block;left:10px;width:300px;height:30px;top:" +
                std::to_string(40 * n + 10) + "px'>" + href + "</a>";
        ++n;
    }
    return page;
}

TEST(Links, AForeignPagesLinksForANewWindowReachTheDesktopsHandler) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    const std::vector<std::pair<std::string, std::string>> links = {
        {"https://example.com/blank", "_blank"},    // 0: clicked
        {"https://example.com/ctrl", ""},           // 1: Ctrl+click
        {"mailto:someone@example.com", "_blank"},   // 2: clicked
        {"https://example.com/shift", ""},          // 3: Shift+click
        {"file:///etc/hostname", "_blank"},         // 4: clicked, dropped
        {"https://example.com/scripted", "_blank"}, // 5: the page's own click()
        {"https://example.com/last", "_blank"},     // 6: clicked, last
    };
    server.page("/foreign", links_page(links));
    TempDir home;
    FakeXdgOpen xdg;
    auto app = launch_app(server, home, {{"PATH", xdg.bin.path().string() + ":/usr/bin:/bin"}});
    ASSERT_TRUE(wait_for_main(*app)) << app->process().err();
    app->navigate("main", server.foreign_url("/foreign"));
    ASSERT_TRUE(until([&] { return app->value("main", "return document.title;") == "Foreign"; }));
    // Far enough past the commit for anything the native side tells the new document.
    std::this_thread::sleep_for(500ms);

    auto click = [&](int n, const std::string& keys = "") {
        ASSERT_EQ(app->request({{"op", "click"},
                                {"label", "main"},
                                {"x", 20},
                                {"y", 40 * n + 20},
                                {"keys", keys}})["ok"],
                  true)
            << n;
    };
    click(0);
    ASSERT_TRUE(until([&] { return xdg.text() == "1:https://example.com/blank\n"; })) << xdg.text();
    click(1, "ctrl");
    click(2);
    click(3, "shift");
    click(4);
    // Without the user's gesture nothing opens, however the page clicks (its own script,
    // well after any click: a script the test evaluates would count as the user's).
    ASSERT_TRUE(until([&] { return app->value("main", "return window.scripted;") == true; }))
        << app->value("main", "return location.href;") << app->process().err();
    click(6);
    ASSERT_TRUE(until([&] { return xdg.text().find("example.com/last") != std::string::npos; }))
        << xdg.text() << app->process().err();
    EXPECT_EQ(xdg.text(), "1:https://example.com/blank\n1:https://example.com/ctrl\n"
                          "1:mailto:someone@example.com\n1:https://example.com/shift\n"
                          "1:https://example.com/last\n");
    // None of them took the view away from the page.
    EXPECT_EQ(app->value("main", "return location.pathname;"), "/foreign");
}

double zoom_of(GuiApp& app, const std::string& label = "main") {
    return app.request({{"op", "zoom"}, {"label", label}})["zoom"].get<double>();
}

TEST(Zoom, CtrlWithPlusMinusZeroAndTheWheelInBrowsersSteps) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn server;
    // The page sees every key first; with `block` set it keeps them.
    server.page("/", R"(<title>Dashboard</title><body style='height:3000px'><script>
      window.keys = [];
      addEventListener('keydown', e => {
        if (e.key === 'Control' || e.key === 'Shift') return;
        keys.push(e.key);
        if (window.block) e.preventDefault();
      });</script>)");
    TempDir home;
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app)) << app->process().err();
    EXPECT_DOUBLE_EQ(zoom_of(*app), 1.0);

    struct Step {
        const char* keys;
        double zoom;
    };
    const std::vector<Step> steps = {
        {"ctrl+equal", 1.1},  {"ctrl+shift+equal", 1.25}, {"ctrl+KP_Add", 1.5},
        {"ctrl+equal", 1.75}, {"ctrl+equal", 2.0},        {"ctrl+equal", 2.5},
        {"ctrl+equal", 3.0},  {"ctrl+equal", 3.0},        {"ctrl+0", 1.0},
        {"ctrl+minus", 0.9},  {"ctrl+KP_Subtract", 0.8},  {"ctrl+minus", 0.67},
        {"ctrl+minus", 0.5},  {"ctrl+minus", 0.3},        {"ctrl+minus", 0.3},
        {"ctrl+0", 1.0},
    };
    std::size_t seen = 0;
    for (const auto& step : steps) {
        app->keys(step.keys);
        ++seen;
        EXPECT_TRUE(until([&] { return std::abs(zoom_of(*app) - step.zoom) < 1e-9; }))
            << step.keys << " gave " << zoom_of(*app) << ", not " << step.zoom;
        EXPECT_TRUE(until([&] { return app->value("main", "return keys.length;") == json(seen); }))
            << step.keys << ": the page did not see it";
    }

    // Ctrl and the wheel, up then down.
    app->request({{"op", "click"},
                  {"label", "main"},
                  {"x", 100},
                  {"y", 100},
                  {"button", 4},
                  {"keys", "ctrl"}});
    EXPECT_TRUE(until([&] { return std::abs(zoom_of(*app) - 1.1) < 1e-9; })) << zoom_of(*app);
    app->request({{"op", "click"},
                  {"label", "main"},
                  {"x", 100},
                  {"y", 100},
                  {"button", 5},
                  {"keys", "ctrl"}});
    EXPECT_TRUE(until([&] { return std::abs(zoom_of(*app) - 1.0) < 1e-9; })) << zoom_of(*app);
    // The wheel alone scrolls and leaves the zoom alone.
    app->request({{"op", "click"}, {"label", "main"}, {"x", 100}, {"y", 100}, {"button", 5}});
    EXPECT_TRUE(until([&] { return app->value("main", "return scrollY > 0;") == true; }));
    EXPECT_DOUBLE_EQ(zoom_of(*app), 1.0);

    // A page that keeps the key keeps the zoom as it is.
    app->value("main", "window.block = true; return true;");
    for (const char* keys : {"ctrl+equal", "ctrl+minus", "ctrl+KP_Add"}) {
        app->keys(keys);
        ++seen;
        EXPECT_TRUE(until([&] { return app->value("main", "return keys.length;") == json(seen); }))
            << keys;
    }
    // The last key's way back from the page has had its time.
    std::this_thread::sleep_for(500ms);
    EXPECT_DOUBLE_EQ(zoom_of(*app), 1.0);
    EXPECT_EQ(app->value("main", "return devicePixelRatio;"), 1);

    // Zoomed, the page's CSS pixels grow: twice the size, half the viewport.
    app->value("main", "window.block = false; return true;");
    for (int i = 0; i < 5; ++i)
        app->keys("ctrl+equal");
    ASSERT_TRUE(until([&] { return std::abs(zoom_of(*app) - 2.0) < 1e-9; })) << zoom_of(*app);
    EXPECT_TRUE(until([&] { return app->value("main", "return innerWidth;") == 720; }))
        << app->value("main", "return innerWidth;");
}

TEST(Zoom, NotKeptBetweenLaunches) {
    SKIP_WITHOUT_INPUT_INJECTION();
    StandIn server;
    server.page("/", "<title>Dashboard</title>");
    TempDir home;
    {
        auto app = launch_app(server, home);
        ASSERT_TRUE(wait_for_main(*app)) << app->process().err();
        app->keys("ctrl+equal");
        ASSERT_TRUE(until([&] { return std::abs(zoom_of(*app) - 1.1) < 1e-9; }));
    }
    auto app = launch_app(server, home);
    ASSERT_TRUE(wait_for_main(*app)) << app->process().err();
    EXPECT_DOUBLE_EQ(zoom_of(*app), 1.0);
}

} // namespace
} // namespace tarvex::test
