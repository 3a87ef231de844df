// The composition root: one launch's secret and port, the stock facilities, the windows and the
// command server, put together.

#include "app/run.hpp"

#include "app/app_context.hpp"
#include "app/page_commands.hpp"
#include "app/port_choice.hpp"
#include "app/windows.hpp"
#include "platform/descriptor_limit.hpp"
#include "platform/exit_hooks.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/secure_random.hpp"
#include "server/mod.hpp"
#include "shell/application.hpp"
#include "shell/plugins/app.hpp"
#include "shell/plugins/http.hpp"
#include "shell/plugins/image.hpp"
#include "shell/plugins/menu.hpp"
#include "shell/plugins/oauth.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/plugins/path.hpp"
#include "shell/plugins/process.hpp"
#include "shell/plugins/resources.hpp"
#include "shell/plugins/tray.hpp"
#include "shell/plugins/updater.hpp"
#include "shell/plugins/websocket.hpp"
#include "shell/plugins/webview.hpp"
#include "shell/plugins/window.hpp"

namespace tarvex::app {

void run(const Config& config, int argc, char** argv) {
    platform::raise_descriptor_limit();
    platform::watch_termination_signals();
    const std::string secret = platform::generate_secret();
    const auto port = choose_port();
    if (!port) {
        platform::err_line("no free port available in desktop candidate set");
        shell::end_process(101);
    }

    if (config.on_launch)
        config.on_launch(secret, *port);

    std::string page_secret = secret;
    std::string server_secret = secret;

    shell::Application app;
    // The application's own group first, as the page API has always listed it.
    app.plugin(shell::app_plugin());
    // Stock facilities, in this order: updater, process, OAuth loopback listener, opener,
    // WebSocket client, HTTP client.
    app.plugin(shell::updater_plugin());
    app.plugin(shell::process_plugin());
    app.plugin(shell::oauth_plugin());
    app.plugin(shell::opener_plugin(config.opener_program));
    app.plugin(shell::websocket_plugin());
    app.plugin(shell::http_plugin());
    // Core groups: window, webview, path;
    app.plugin(shell::window_plugin());
    app.plugin(shell::webview_plugin());
    app.plugin(shell::path_plugin());
    // page-made resources (images, menus, tray icons) and what uses them.
    app.plugin(shell::resources_plugin());
    app.plugin(shell::image_plugin());
    app.plugin(shell::menu_plugin());
    app.plugin(shell::tray_plugin());
    app.setup([&](const shell::AppHandle& handle) -> platform::Status {
        if (auto menu = shell::set_app_menu(handle, app_menu()); !menu)
            return menu;
        // The splash is laid out and shown once the main window's load has started too: the
        // dashboard's web process then starts without waiting for the splash's layout, and the
        // splash still reaches the screen when the event loop first runs, as it did.
        auto splash = shell::start_window(handle, splash_window());
        if (!splash)
            return platform::Status::failure(splash.error());
        std::string page_script = format_page_script(page_secret, *port);
        platform::spawn(platform::runtime_executor(), "splash notice timer",
                        splash_timer(handle, config.splash_notice_delay));
        if (auto main = shell::create_window(
                handle, main_window(config.dashboard_url, std::move(page_script),
                                    remote_page_contexts(config), config.load_stall_limit));
            !main)
            return platform::Status::failure(main.error());
        shell::finish_window(*splash);
        // Compared exactly with the Origin header of the dashboard's requests.
        auto dashboard_origin = origin_of(config.dashboard_url);
        if (!dashboard_origin)
            return platform::Status::failure("the dashboard address \"" + config.dashboard_url +
                                             "\" has no origin");
        platform::spawn(platform::runtime_executor(), "command server",
                        server::start(handle, server_secret, *port, *dashboard_origin));
        if (config.on_started)
            config.on_started(handle);
        return platform::Status::success();
    });
    app.on_menu_event(on_menu_event);
    app.invoke_handler([&config](shell::Call& call) { return handle_page_command(config, call); });

    if (auto ran = app.run(make_context(config), argv ? &argc : nullptr, argv ? &argv : nullptr);
        !ran) {
        platform::err_line("error while running tarvex application: " + ran.error());
        shell::end_process(101);
    }
    shell::end_process(0);
}

} // namespace tarvex::app
