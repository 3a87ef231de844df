#include "app/run.hpp"

#include "app/port_choice.hpp"
#include "platform/log.hpp"
#include "platform/runtime.hpp"
#include "platform/secure_random.hpp"
#include "server/mod.hpp"
#include "shell/application.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace tarvex::app {

void run(const Config& config) {
    const std::string secret = platform::generate_secret();
    const auto port = choose_port();
    if (!port) {
        platform::err_line("no free port available in desktop candidate set");
        shell::end_process(101);
    }

    if (config.on_launch)
        config.on_launch(secret, *port);

    std::string server_secret = secret;
    std::string dashboard_origin = origin_of(config.dashboard_url);

    shell::Application app;
    app.setup([&](const shell::AppHandle& handle) -> std::optional<std::string> {
        boost::asio::co_spawn(platform::runtime_executor(),
                              server::start(handle, server_secret, *port, dashboard_origin),
                              boost::asio::detached);
        return std::nullopt;
    });
    if (auto error = app.run()) {
        platform::err_line("error while running tarvex application: " + *error);
        shell::end_process(101);
    }
    shell::end_process(0);
}

} // namespace tarvex::app
