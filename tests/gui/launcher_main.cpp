// tarvex-desktop for the GUI tests: the same start-up with the dashboard, the probed CLI
// path, the installer's release server, sudo and locations, the splash notice delay and
// the updater's endpoint, key and target (TARVEX_TEST_SELF_UPDATE=0: a build without
// self-update) taken from the test's environment, and a control channel
// (TARVEX_TEST_CONTROL_FD) through which the test looks at the windows. With
// TARVEX_TEST_OPENER the opener runs that program instead of the desktop's handler; with
// TARVEX_TEST_LAUNCH_LOG every start appends a line {pid, args, fds} to that file, so a
// restarted process reports itself. It admits the development server's pages as the
// development build does, unless TARVEX_TEST_BUILD=production: then only the dashboard's, as
// the build users install.
#include "app/config.hpp"
#include "app/run.hpp"
#include "support/control.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>

namespace {

std::string env(const char* name, std::string fallback = {}) {
    const char* value = std::getenv(name);
    return value ? value : fallback;
}

// The descriptors open at start, before anything of ours opens one.
nlohmann::json open_descriptors() {
    nlohmann::json fds = nlohmann::json::array();
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return fds;
    for (dirent* entry; (entry = readdir(dir));) {
        std::string name = entry->d_name;
        if (name != "." && name != ".." && std::stoi(name) != dirfd(dir))
            fds.push_back(std::stoi(name));
    }
    closedir(dir);
    return fds;
}

void log_launch(int argc, char** argv) {
    auto path = env("TARVEX_TEST_LAUNCH_LOG");
    if (path.empty())
        return;
    nlohmann::json fds = open_descriptors();
    std::ofstream out(path, std::ios::app);
    out << nlohmann::json{{"pid", getpid()},
                          {"args", std::vector<std::string>(argv, argv + argc)},
                          {"fds", fds}}
               .dump()
        << "\n";
}

} // namespace

int main(int argc, char** argv) {
    using namespace tarvex;
    log_launch(argc, argv);
    app::Config config{.dashboard_url = env("TARVEX_TEST_DASHBOARD_URL", "http://localhost:3000/"),
                       .release_host = "releases.tarvex.dev",
                       .update_host = "updates.tarvex.dev",
                       .updater_pubkey = "",
                       .bundle_id = "dev.tarvex.desktop.companion"};
    if (auto cli = env("TARVEX_TEST_CLI_PATH"); !cli.empty())
        config.cli_path = cli;
    config.release_origin = env("TARVEX_TEST_RELEASE_ORIGIN");
    if (auto sudo = env("TARVEX_TEST_SUDO"); !sudo.empty())
        config.sudo_path = sudo;
    if (auto prefix = env("TARVEX_TEST_INSTALL_PREFIX"); !prefix.empty())
        config.install_prefix = prefix;
    if (auto temp = env("TARVEX_TEST_INSTALL_TEMP_DIR"); !temp.empty())
        config.install_temp_dir = temp;
    config.updater_endpoint = env("TARVEX_TEST_UPDATER_ENDPOINT");
    config.updater_pubkey = env("TARVEX_TEST_UPDATER_PUBKEY");
    config.updater_target = env("TARVEX_TEST_UPDATER_TARGET");
    if (auto delay = env("TARVEX_TEST_NOTICE_DELAY_MS"); !delay.empty())
        config.splash_notice_delay = std::chrono::milliseconds(std::stol(delay));
    if (auto stall = env("TARVEX_TEST_LOAD_STALL_MS"); !stall.empty())
        config.load_stall_limit = std::chrono::milliseconds(std::stol(stall));
    config.opener_program = env("TARVEX_TEST_OPENER");
    config.self_update = env("TARVEX_TEST_SELF_UPDATE") != "0";
    config.admit_development_server = env("TARVEX_TEST_BUILD") != "production";
    static nlohmann::json launch;
    config.on_launch = [](std::string_view secret, std::uint16_t port) {
        launch = {{"secret", secret}, {"port", port}};
    };
    int fd = std::atoi(env("TARVEX_TEST_CONTROL_FD", "-1").c_str());
    unsetenv("TARVEX_TEST_CONTROL_FD");
    config.on_started = [fd](const shell::AppHandle& app) { test::serve_control(fd, app, launch); };
    app::run(config);
}
