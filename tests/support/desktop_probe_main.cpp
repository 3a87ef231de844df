// tarvex-desktop with one difference: this launch's secret and port are written to the
// descriptor named by TARVEX_TEST_LAUNCH_FD (a pipe from the test), so a test can talk to
// the server the way the page would.
#include "app/config.hpp"
#include "app/run.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

int main() {
    tarvex::app::Config config{.dashboard_url = "https://app.tarvex.dev/",
                               .release_host = "releases.tarvex.dev",
                               .update_host = "updates.tarvex.dev",
                               .updater_pubkey = "",
                               .bundle_id = "dev.tarvex.desktop.companion"};
    if (const char* fd_text = std::getenv("TARVEX_TEST_LAUNCH_FD")) {
        int fd = std::atoi(fd_text);
        config.on_launch = [fd](std::string_view secret, std::uint16_t port) {
            std::string line = std::string(secret) + " " + std::to_string(port) + "\n";
            if (write(fd, line.data(), line.size()) < 0) {
            }
            close(fd);
        };
        unsetenv("TARVEX_TEST_LAUNCH_FD");
    }
    tarvex::app::run(config);
}
