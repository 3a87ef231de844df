#pragma once
// The application updater.
//
// A package is streamed to a file of its own (beside the executable it replaces, or in a
// temporary directory for a .deb), verified only after the last byte, and only then
// installed: a plain executable or AppImage is replaced by an atomic rename, a .deb is
// handed to `pkexec apt-get install`. Any failure leaves the installation as it was and
// removes the downloaded file.
#include "platform/minisign.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/updater/manifest.hpp"

#include <boost/asio/awaitable.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tarvex::shell {

// The facility configured from its settings ("updater" in the context's plugin settings:
// "endpoints", a list of one address, and "pubkey", the Base64 of a minisign public-key
// file). The test executables add "target", the file treated as the running executable.
struct Updater {
    std::string endpoint;
    platform::minisign::PublicKey key;
    std::string current_version;
    std::string package_name; // "tarvex-desktop"
    std::string platform;     // the manifest's platform key, "linux-x86_64" or "linux-aarch64"
    std::filesystem::path target;
};

// A downloaded package. The file (and the directory made for it) goes with the last holder
// unless it was installed.
struct Package {
    std::filesystem::path file;
    std::filesystem::path own_directory; // empty when the file sits beside the target
    bool installed = false;

    Package() = default;
    Package(const Package&) = delete;
    Package& operator=(const Package&) = delete;
    ~Package();
};

// The chunk's length and the total the server announced, if any.
using ChunkCallback = std::function<void(std::size_t length, std::optional<std::uint64_t> total)>;
using FinishCallback = std::function<void()>;

platform::Result<Updater> make_updater(const nlohmann::json& settings, std::string current_version,
                                       std::string package_name);
// From the running application's context. GTK thread only.
platform::Result<Updater> updater_of(const AppHandle& app);

// The coroutines run on the runtime; their blocking parts run on threads of their own, and
// so do the callbacks.
boost::asio::awaitable<platform::Result<std::optional<Update>>> check_update(Updater updater);
// Downloads the package and, after the finish callback, verifies its signature and that the
// signature names this update.
boost::asio::awaitable<platform::Result<std::shared_ptr<Package>>>
download_update(Updater updater, Update update, ChunkCallback on_chunk, FinishCallback on_finish);
// Installs a downloaded, verified package in place of the running application.
boost::asio::awaitable<platform::Status> install_update(Updater updater, Update update,
                                                        std::shared_ptr<Package> package);
// Both in one.
boost::asio::awaitable<platform::Status> download_and_install(Updater updater, Update update,
                                                              ChunkCallback on_chunk,
                                                              FinishCallback on_finish);

} // namespace tarvex::shell
