// One installer run in a process of its own, so a test can run it as another user against the
// real sudo: install_run ORIGIN SUDO PREFIX TEMP_DIR, the password as the first line of
// standard input. Prints every event as one JSON line {"event","payload"}, then
// {"result": null or the error text}.
#include "app/installer.hpp"

#include <nlohmann/json.hpp>

#include <iostream>
#include <mutex>
#include <string>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::cerr << "usage: install_run ORIGIN SUDO PREFIX TEMP_DIR < password\n";
        return 2;
    }
    tarvex::app::InstallerSettings settings;
    settings.release_origin = argv[1];
    settings.sudo = argv[2];
    settings.prefix = argv[3];
    settings.temp_dir = argv[4];
    std::string line;
    std::getline(std::cin, line);
    tarvex::app::Password password(line);
    tarvex::app::wipe(line);

    std::mutex mutex;
    auto outcome = tarvex::app::run_install(
        settings, password, [&](const std::string& event, const nlohmann::json& payload) {
            std::lock_guard lock(mutex);
            std::cout << nlohmann::json{{"event", event}, {"payload", payload}}.dump() << std::endl;
        });
    std::cout << nlohmann::json{{"result",
                                 outcome ? nlohmann::json() : nlohmann::json(outcome.error())}}
                     .dump()
              << std::endl;
    return 0;
}
