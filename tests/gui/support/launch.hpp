#pragma once

#include "support/gui_app.hpp"
#include "support/stand_in.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace tarvex::test {

using namespace std::chrono_literals;

// The application under test, on the stand-in's "/" as its dashboard.
inline std::unique_ptr<GuiApp> launch_app(const StandIn& dashboard, const TempDir& home,
                                          GuiApp::Env env = {}) {
    env.emplace_back("TARVEX_TEST_DASHBOARD_URL", dashboard.url("/"));
    auto app = std::make_unique<GuiApp>(TARVEX_GUI_LAUNCHER, home.path(), env);
    EXPECT_TRUE(app->started()) << app->process().err();
    return app;
}

inline bool window_is(GuiApp& app, const std::string& label, const char* key, bool value) {
    auto w = app.window(label);
    return w && (*w)[key] == value;
}

// Until the main window is shown with the focus, the dashboard having loaded. The headless
// compositor has no seat, so nothing there ever has the keyboard focus: shown is enough.
inline bool wait_for_main(GuiApp& app, std::chrono::milliseconds limit = 30s) {
    const char* key = app.backend() == DisplayBackend::wayland ? "visible" : "active";
    return until([&] { return window_is(app, "main", key, true); }, limit);
}

// The size of a window as its user sees it, from GTK's figures (a gtk_window answer): on
// X11 its frame, which under the tests' Xvfb (no window manager) is the window itself; on
// Wayland the window and the title bar GTK draws, not the shadow around them.
inline nlohmann::json seen_size(GuiApp& app, const nlohmann::json& g) {
    if (app.backend() == DisplayBackend::x11)
        return {{"width", g["frame"]["width"]}, {"height", g["frame"]["height"]}};
    return {{"width", g["size"]["width"]},
            {"height", g["size"]["height"].get<int>() + g["title_bar"].get<int>()}};
}

} // namespace tarvex::test
