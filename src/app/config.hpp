#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvex::shell {
class AppHandle;
}

namespace tarvex::app {

// The compiled-in build settings. The executable links one definition of
// embedded_config(); another executable (the development build, the tests) links its own.
struct Config {
    std::string dashboard_url;
    std::string release_host;
    std::string update_host;
    std::string updater_pubkey;
    std::string bundle_id;
    // False in a build whose updates come from the system's package manager: the update
    // commands then refuse without asking the network.
    bool self_update = true;
    // True in the development build only: pages of the local development server
    // (http://localhost:3000) are admitted beside the dashboard's. Not in the build users
    // install, where any local process that wins that port would be handed this launch's
    // secret and the granted commands.
    bool admit_development_server = false;
    // Told this launch's secret and port once they are made. The shipped executable leaves
    // it empty; an embedder such as the test launcher uses it instead of any log or argument.
    std::function<void(std::string_view secret, std::uint16_t port)> on_launch = {};

    // Fixed in the shipped program; only the tests' own executables change them.
    std::filesystem::path cli_path = "/usr/local/bin/tarvex";
    std::chrono::milliseconds splash_notice_delay = std::chrono::seconds(20);
    // A dashboard load without progress for this long has failed.
    std::chrono::milliseconds load_stall_limit = std::chrono::seconds(60);
    // The installer's: empty is https://{release_host}; the prefix of lib/ and bin/.
    std::string release_origin = {};
    std::filesystem::path sudo_path = "/usr/bin/sudo";
    std::filesystem::path install_prefix = "/usr/local";
    std::filesystem::path install_temp_dir = "/tmp/tarvex-install";
    // Empty in the shipped program: the endpoint is https://{update_host}/..., and an update
    // replaces the running executable.
    std::string updater_endpoint = {};
    std::filesystem::path updater_target = {};
    // Called on the GTK thread once set-up has succeeded.
    std::function<void(const shell::AppHandle&)> on_started = {};
    // Run with the address instead of the desktop's default handler (the tests' recorder).
    std::string opener_program = {};
};

const Config& embedded_config();

// The origin of an http or https address as browsers write it: scheme and host in lower
// case, an IPv6 host in brackets, the port unless it is the scheme's default, and nothing
// of the user, path, query or fragment ("https://app.tarvex.dev"). Nullopt for any other
// address.
std::optional<std::string> origin_of(const std::string& url);

} // namespace tarvex::app
