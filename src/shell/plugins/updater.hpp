#pragma once
// The application updater. The endpoint serves a JSON manifest:
//
//   {"version": "0.6.0", "notes": "...", "pub_date": "2025-01-31T12:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."},
//                  "linux-aarch64": {...}}}
//
// "version" is a semantic version; an update exists only when it has higher precedence than
// the running version. "signature" is the Base64 text of the package's minisign signature
// file, made with the configured key, whose trusted comment is the package name, the
// manifest's version and the entry's platform key ("tarvex-desktop 0.6.0 linux-x86_64"):
// the manifest itself is not signed, so this is what ties a package to the version it is
// installed as. A Debian-package installation looks for the platform key with "-deb"
// appended first ("linux-x86_64-deb"), then the plain one, and needs a .deb.
//
// A package is streamed to a file of its own (beside the executable it replaces, or in a
// temporary directory for a .deb), verified only after the last byte, and only then
// installed: a plain executable or AppImage is replaced by an atomic rename, a .deb is
// handed to `pkexec apt-get install`. Any failure leaves the installation as it was and
// removes the downloaded file.
#include "platform/minisign.hpp"
#include "platform/result.hpp"
#include "shell/app_handle.hpp"
#include "shell/plugin.hpp"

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

// How the running application was installed, which decides how an update replaces it.
enum class InstallKind { Executable, DebianPackage };

struct Update {
    std::string version; // as the manifest wrote it
    std::string current_version;
    std::string notes;
    std::string date;
    std::string url;
    std::string signature; // Base64 of the signature file
    std::string platform;  // the key of the manifest entry it came from
    InstallKind kind = InstallKind::Executable;
    nlohmann::json manifest;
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

// The stock "updater" group: check, download, install and download_and_install, with the
// page helper __DESKTOP__.updater.check().
Plugin updater_plugin();

} // namespace tarvex::shell
