#pragma once
// Semantic Versioning 2.0.0: parsing and precedence.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarvex::platform {

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release; // dot-separated identifiers, none for a release
    std::string build;                    // ignored by precedence
};

// Nullopt unless the whole text is a version: no leading "v", no spaces, no leading zeros
// in numeric parts.
std::optional<SemVer> parse_semver(std::string_view text);

// Negative, zero or positive as a has lower, equal or higher precedence than b.
int compare_precedence(const SemVer& a, const SemVer& b);

} // namespace tarvex::platform
