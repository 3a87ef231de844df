#pragma once

#include "shell/menu.hpp"
#include "shell/window.hpp"

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

inline constexpr const char* splash_label = "splashscreen";
inline constexpr const char* main_label = "main";

// The three globals the dashboard reads: this launch's secret and the server's address.
std::string format_page_script(std::string_view secret, std::uint16_t port);

// Edit: Undo, Redo, a separator, then the stock Cut, Copy, Paste and Select All.
shell::Menu app_menu();
// Undo and Redo replay as Meta+Z / Meta+Shift+Z in every page; other items do nothing.
void on_menu_event(const shell::AppHandle& app, const std::string& id);

shell::WindowSettings splash_window();
// The page script goes only into documents of the page origins. A load without progress for
// `stall_limit` has failed.
shell::WindowSettings main_window(const std::string& dashboard_url, std::string page_script,
                                  std::vector<std::string> page_origins,
                                  std::chrono::milliseconds stall_limit);

// Shows the main window and closes the splash once the dashboard has loaded.
void on_main_page_load(const shell::AppHandle& app, shell::Window& window,
                       const shell::PageLoad& load);

// After the delay, reveals the splash page's notice if the splash is still there.
boost::asio::awaitable<void> splash_timer(shell::AppHandle app, std::chrono::milliseconds delay);

} // namespace tarvex::app
