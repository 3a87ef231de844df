#pragma once

#include "shell/plugin.hpp"
#include "shell/window.hpp"

#include <nlohmann/json.hpp>

namespace tarvex::shell {

// The stock "window" group: queries on the application's windows (sizes and positions in
// physical pixels, monitors, the pointer, GTK's window state, theme, title) and the
// maximize toggle. No setter: the page cannot move, resize, show, hide or close a window.
Plugin window_plugin();

// Shared with the webview group. GTK thread only.
struct Point {
    int x = 0;
    int y = 0;
};
// The window named by the call's "label", or the calling window when it names none; the
// rejection text otherwise.
platform::Result<Window*> window_arg(const Call& call);
int scale_of(Window& window);
// The web view's area, in physical pixels: its size, and its top-left corner on the screen.
Size inner_size_of(Window& window);
Point inner_position_of(Window& window);
nlohmann::json size_json(Size size);
nlohmann::json point_json(Point point);

} // namespace tarvex::shell
