// A bare shell application for the GUI tests of the shell itself: windows "one" and "two"
// are granted the event group on the page's origin, window "three" is not. Every window
// shows TARVEX_TEST_PAGE_URL; the control channel is TARVEX_TEST_CONTROL_FD. With
// TARVEX_TEST_OPENER_SCOPE, window "two" is also granted the opener within that address
// limit (patterns separated by spaces), the opener running TARVEX_TEST_OPENER if given and
// the desktop's handler otherwise.
#include "shell/application.hpp"
#include "shell/plugins/app.hpp"
#include "shell/plugins/opener.hpp"
#include "shell/window.hpp"
#include "support/control.hpp"

#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

int main() {
    using namespace tarvex;
    const char* page = std::getenv("TARVEX_TEST_PAGE_URL");
    const char* fd_text = std::getenv("TARVEX_TEST_CONTROL_FD");
    if (!page || !fd_text)
        return 2;
    int fd = std::atoi(fd_text);
    unsetenv("TARVEX_TEST_CONTROL_FD");
    std::string url = page;

    shell::Context context;
    context.product_name = "Shell host";
    context.version = "1.0.0";
    context.identifier = "dev.tarvex.shell-host";
    shell::Capability grant;
    grant.identifier = "events";
    grant.windows = {"one", "two"};
    grant.remote = {url.substr(0, url.find('/', url.find("://") + 3))};
    grant.commands = {"plugin:event|listen", "plugin:event|unlisten", "plugin:event|emit",
                      "plugin:event|emit_to"};
    context.capabilities.push_back(grant);
    const char* opener_scope = std::getenv("TARVEX_TEST_OPENER_SCOPE");
    if (opener_scope) {
        shell::Capability opener;
        opener.identifier = "opener";
        opener.windows = {"two"};
        opener.remote = grant.remote;
        opener.commands = {"plugin:opener|open_url", "plugin:opener|reveal_item_in_dir"};
        // Patterns separated by spaces.
        std::istringstream patterns(opener_scope);
        for (std::string p; patterns >> p;)
            opener.scopes["opener"].push_back(p);
        context.capabilities.push_back(opener);
    }

    shell::Application app;
    app.plugin(shell::app_plugin());
    if (opener_scope) {
        const char* program = std::getenv("TARVEX_TEST_OPENER");
        app.plugin(shell::opener_plugin(program ? program : ""));
    }
    app.setup([&](const shell::AppHandle& handle) -> platform::Status {
        for (const char* label : {"one", "two", "three"}) {
            shell::WindowSettings settings;
            settings.label = label;
            settings.page = shell::ExternalPage{url};
            settings.title = label;
            settings.inner_size = {640, 400};
            if (auto w = shell::create_window(handle, settings); !w)
                return platform::Status::failure(w.error());
        }
        test::serve_control(fd, handle, nlohmann::json::object());
        return platform::Status::success();
    });
    if (auto ran = app.run(context); !ran) {
        std::cerr << ran.error() << "\n";
        return 101;
    }
    return 0;
}
