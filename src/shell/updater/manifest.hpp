#pragma once
// The update endpoint serves a JSON manifest:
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
#include "platform/result.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <span>
#include <string>

namespace tarvex::shell {

// The most a manifest may hold.
inline constexpr std::size_t manifest_limit = 1024 * 1024;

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

// Whether a manifest or package address is one the updater fetches: https, with a host and
// no user name or password.
bool https_address(const std::string& url);

// Adds a chunk of the manifest as it arrives; refused once the whole would pass the limit.
platform::Status append_manifest_chunk(std::string& body, std::span<const char> chunk);

// The update the manifest offers to the running version, for the platform key (with "-deb"
// tried first for a Debian installation); none when its version is not newer.
platform::Result<std::optional<Update>> read_manifest(const std::string& body,
                                                      const std::string& platform,
                                                      const std::string& current_version,
                                                      InstallKind kind);

} // namespace tarvex::shell
