// A bare shell application for the GUI tests of the shell itself: windows "one" and "two"
// are granted the event group on the page's origin, window "three" is not. Every window
// shows TARVEX_TEST_PAGE_URL; the control channel is TARVEX_TEST_CONTROL_FD.
#include "shell/application.hpp"
#include "shell/window.hpp"
#include "support/control.hpp"

#include <cstdlib>
#include <iostream>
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

    shell::Application app;
    app.setup([&](const shell::AppHandle& handle) -> std::optional<std::string> {
        for (const char* label : {"one", "two", "three"}) {
            shell::WindowSettings settings;
            settings.label = label;
            settings.page = shell::ExternalPage{url};
            settings.title = label;
            settings.inner_size = {640, 400};
            if (auto w = shell::create_window(handle, settings); !w)
                return w.error();
        }
        test::serve_control(fd, handle, nlohmann::json::object());
        return std::nullopt;
    });
    if (auto error = app.run(context)) {
        std::cerr << error->c_str() << "\n";
        return 101;
    }
    return 0;
}
