// Screenshots of the splash and of the main window on a stand-in dashboard, written to
// the build tree (docs/ holds the ones that were looked at).
#include "support/launch.hpp"

#include <filesystem>
#include <fstream>

namespace tarvex::test {
namespace {

namespace fs = std::filesystem;

// Everything is inline, so the one held address "/" decides when this page loads. Its script runs
// at the end of the body and shows in the terminal box whether window.__TARVEX_DESKTOP__ was
// already set.
const char* stand_in_dashboard = R"(<!doctype html><html><head><title>Tarvex</title><style>
body { margin: 0; font-family: system-ui, sans-serif; background: #f8fafc; color: #0f172a; }
header { height: 56px; display: flex; align-items: center; padding: 0 24px;
         background: #1e1b4b; color: white; font-weight: 600; gap: 12px; }
header img { width: 28px; height: 28px; border-radius: 6px; }
main { display: grid; grid-template-columns: 240px 1fr; height: calc(100vh - 56px); }
nav { border-right: 1px solid #e2e8f0; padding: 20px; line-height: 2.2; color: #475569; }
section { padding: 28px; }
.terminal { margin-top: 16px; background: #0f172a; color: #e2e8f0; border-radius: 10px;
            padding: 18px; font-family: monospace; height: 420px; white-space: pre; }
.ok { color: #2dd4bf; }
</style></head><body>
<header>Tarvex <span style="opacity:.6;font-weight:400">stand-in dashboard</span></header>
<main><nav>Projects<br>Runs<br>Settings</nav><section><h2>tarvex.jsonc</h2>
<div class="terminal">$ tarvex test
<span class="ok">&#10003;</span> 12 checks passed
$ <span id="desktop"></span></div></section></main>
<script>document.getElementById('desktop').textContent =
  window.__TARVEX_DESKTOP__ ? 'running inside Tarvex Desktop' : 'in a browser';</script>
</body></html>)";

// Checks the eight-byte PNG signature and a size above 2000 bytes, not what the picture shows. For
// a file that cannot be read, the buffer keeps its zeros and the comparison fails first, so
// file_size is not asked about a missing file and cannot throw.
bool looks_like_png(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    char magic[8] = {};
    in.read(magic, 8);
    return std::string(magic, 8) == "\x89PNG\r\n\x1a\n" && fs::file_size(file) > 2000;
}

TEST(Screenshots, SplashAndMainWindow) {
    // The Wayland run's own, so the two runs never write one file at once.
    const fs::path dir = fs::path(TARVEX_SCREENSHOT_DIR) / (on_wayland() ? "wayland" : "");
    fs::create_directories(dir);
    StandIn dashboard;
    dashboard.page("/", stand_in_dashboard);
    dashboard.hold("/");
    TempDir home;
    // WebKit's DMA-BUF renderer draws where a screenshot of the X window does not see it.
    auto app = launch_app(
        dashboard, home,
        {{"TARVEX_TEST_NOTICE_DELAY_MS", "4000"}, {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"}});
    // On screen: the logo's indigo, left of the "T" at the middle of the window.
    ASSERT_TRUE(until([&] {
        auto rgb = app->request(
            {{"op", "pixel"}, {"label", "splashscreen"}, {"x", 692}, {"y", 468}})["rgb"];
        return rgb.is_array() && rgb[2].get<int>() > 100 && rgb[0].get<int>() < 100;
    })) << app->request({{"op", "pixel"}, {"label", "splashscreen"}, {"x", 692}, {"y", 468}});
    const fs::path splash = dir / "splash.png";
    ASSERT_EQ(
        app->request(
            {{"op", "screenshot"}, {"label", "splashscreen"}, {"path", splash.string()}})["ok"],
        true);
    EXPECT_TRUE(looks_like_png(splash));

    // The notice, red under the spinner.
    ASSERT_TRUE(until([&] {
        return app->value("splashscreen",
                          "return getComputedStyle(document.getElementById('load-error'))"
                          ".display;") == "block";
    }));
    std::this_thread::sleep_for(500ms);
    const fs::path notice = dir / "splash-notice.png";
    ASSERT_EQ(
        app->request(
            {{"op", "screenshot"}, {"label", "splashscreen"}, {"path", notice.string()}})["ok"],
        true);
    EXPECT_TRUE(looks_like_png(notice));

    dashboard.release("/");
    ASSERT_TRUE(wait_for_main(*app));
    std::this_thread::sleep_for(500ms);
    const fs::path main = dir / "main-window.png";
    ASSERT_EQ(
        app->request({{"op", "screenshot"}, {"label", "main"}, {"path", main.string()}})["ok"],
        true);
    EXPECT_TRUE(looks_like_png(main));
}

} // namespace
} // namespace tarvex::test
