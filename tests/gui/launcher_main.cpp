// tarvex-desktop for the GUI tests: the same start-up with the dashboard, the probed CLI
// path, the splash notice delay and the updater's endpoint, key and target taken from the
// test's environment, and a control channel (TARVEX_TEST_CONTROL_FD) through which the test
// looks at the windows.
#include "app/config.hpp"
#include "app/run.hpp"
#include "support/control.hpp"

#include <cstdlib>
#include <string>

namespace {

std::string env(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

} // namespace

int main() {
    using namespace tarvex;
    app::Config config{.dashboard_url = env("TARVEX_TEST_DASHBOARD_URL", "http://localhost:3000/"),
                       .release_host = "releases.tarvex.dev",
                       .update_host = "updates.tarvex.dev",
                       .updater_pubkey = "",
                       .bundle_id = "dev.tarvex.desktop.companion"};
    if (auto cli = env("TARVEX_TEST_CLI_PATH"); !cli.empty())
        config.cli_path = cli;
    config.updater_endpoint = env("TARVEX_TEST_UPDATER_ENDPOINT");
    config.updater_pubkey = env("TARVEX_TEST_UPDATER_PUBKEY");
    config.updater_target = env("TARVEX_TEST_UPDATER_TARGET");
    if (auto delay = env("TARVEX_TEST_NOTICE_DELAY_MS"); !delay.empty())
        config.splash_notice_delay = std::chrono::milliseconds(std::stol(delay));
    static nlohmann::json launch;
    config.on_launch = [](std::string_view secret, std::uint16_t port) {
        launch = {{"secret", secret}, {"port", port}};
    };
    int fd = std::atoi(env("TARVEX_TEST_CONTROL_FD", "-1").c_str());
    unsetenv("TARVEX_TEST_CONTROL_FD");
    config.on_started = [fd](const shell::AppHandle& app) { test::serve_control(fd, app, launch); };
    app::run(config);
}
