// The splash and main windows, the Edit menu, and the page script that tells the dashboard
// where this launch's server is.

#include "app/windows.hpp"

#include "app/scripts.hpp"
#include "shell/app_handle.hpp"
#include "shell/shell.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace tarvex::app {

std::string format_page_script(std::string_view secret, std::uint16_t port) {
    std::string script(scripts::page_script);
    std::size_t at = script.find("{}");
    script.replace(at, 2, secret);
    at = script.find("{}", at + secret.size());
    script.replace(at, 2, std::to_string(port));
    return script;
}

shell::Menu app_menu() {
    using shell::menu_item, shell::predefined_item;
    return shell::menu_of({shell::submenu(
        "Edit",
        {menu_item("undo", "Undo", "CmdOrCtrl+Z"), menu_item("redo", "Redo", "CmdOrCtrl+Shift+Z"),
         predefined_item("Separator"), predefined_item("Cut"), predefined_item("Copy"),
         predefined_item("Paste"), predefined_item("SelectAll")})});
}

void on_menu_event(const shell::AppHandle& app, const std::string& id) {
    if (id == "undo")
        app.eval_all(std::string(scripts::undo));
    else if (id == "redo")
        app.eval_all(std::string(scripts::redo));
}

namespace {

// Closing the splash, or a failed load with the splash already closed, leaves nothing on
// screen; with the dashboard's load failed nothing will come either, and the program would
// run on invisibly, its port taken. It ends as closing the main window ends it.
void end_if_nothing_shown(const shell::AppHandle& app) {
    shell::Shell* shell = app.shell();
    if (!shell)
        return;
    shell::Window* main = shell::find_window(*shell, main_label);
    if (!main || main->last_load != shell::PageLoadKind::Failed)
        return;
    for (const auto& window : shell->windows)
        if (shell::visible(*window))
            return;
    app.exit(0);
}

} // namespace

shell::WindowSettings splash_window() {
    shell::WindowSettings settings;
    settings.label = splash_label;
    settings.page = shell::LocalPage{"splashscreen.html"};
    settings.title = "Tarvex";
    settings.inner_size = {1440, 900};
    settings.min_inner_size = shell::Size{800, 600};
    settings.center = true;
    settings.visible = true;
    settings.on_closed = end_if_nothing_shown;
    return settings;
}

shell::WindowSettings main_window(const std::string& dashboard_url, std::string page_script,
                                  std::vector<std::string> page_origins,
                                  std::chrono::milliseconds stall_limit) {
    shell::WindowSettings settings;
    settings.label = main_label;
    settings.page = shell::ExternalPage{dashboard_url};
    settings.title = "Tarvex";
    settings.inner_size = {1440, 900};
    settings.min_inner_size = shell::Size{800, 600};
    settings.visible = false;
    settings.page_script = std::move(page_script);
    settings.page_script_origins = std::move(page_origins);
    settings.on_page_load = on_main_page_load;
    settings.stall_limit = stall_limit;
    return settings;
}

void on_main_page_load(const shell::AppHandle& app, shell::Window& window,
                       const shell::PageLoad& load) {
    if (load.kind == shell::PageLoadKind::Failed) {
        // With the splash still open its notice tells the user; without it nothing does.
        if (!shell::find_window(*app.shell(), splash_label))
            end_if_nothing_shown(app);
        return;
    }
    // Every finished load, later navigations too; showing a visible window changes nothing.
    if (load.kind != shell::PageLoadKind::Finished)
        return;
    shell::show(window);
    shell::focus(window);
    if (shell::Window* splash = shell::find_window(*app.shell(), splash_label))
        shell::close(*splash);
}

boost::asio::awaitable<void> splash_timer(shell::AppHandle app, std::chrono::milliseconds delay) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, delay);
    boost::system::error_code ec;
    co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ec));
    // Gone by now if the dashboard loaded: the evaluation then finds no window.
    app.eval(splash_label, std::string(scripts::load_error));
}

} // namespace tarvex::app
