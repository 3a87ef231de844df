#pragma once
// The page command install_tarvex: downloads the release archive for this platform, unpacks
// it, installs it under /usr/local as root through sudo with the user's password, checks
// that the installed tool starts, and reports each step as events.
#include "app/config.hpp"
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace tarvex::app {

// Names of the platform in the archive's name, fixed when the program is built.
extern const std::string_view platform_os;
extern const std::string_view platform_arch;

struct InstallerSettings {
    std::string release_origin; // https://{release host}
    std::filesystem::path sudo = "/usr/bin/sudo";
    std::filesystem::path prefix = "/usr/local";
    std::filesystem::path temp_dir = "/tmp/tarvex-install";
};

InstallerSettings installer_settings(const Config& config);

// {origin}/channels/stable/tarvex-{os}-{arch}.tar.gz
std::string archive_url(const std::string& origin);

// The user's password for one run: one owner, never copied, its bytes overwritten when it
// goes.
struct Password {
    std::string text;
    Password() = default;
    explicit Password(std::string_view given) : text(given) {}
    Password(const Password&) = delete;
    Password& operator=(const Password&) = delete;
    ~Password();
};

// Overwrites the bytes of a text that held a secret, then empties it.
void wipe(std::string& text);

// Gets "install://progress", "install://output" and "install://done" with their payloads.
using InstallEvents = std::function<void(const std::string& event, const nlohmann::json& payload)>;

// One whole run on the calling thread, which it blocks throughout (network, unpacking, sudo):
// never the runtime's or the GTK thread.
platform::Status run_install(const InstallerSettings& settings, const Password& password,
                             const InstallEvents& events);

inline constexpr std::string_view install_running_error = "An installation is already running";

// Starts a run on a thread of its own and calls finished from there at its end. While one
// runs, another is refused at once (finished is called before this returns) so that two
// runs never share the temporary directory.
void start_install(InstallerSettings settings, std::unique_ptr<Password> password,
                   InstallEvents events, std::function<void(platform::Status outcome)> finished);

} // namespace tarvex::app
