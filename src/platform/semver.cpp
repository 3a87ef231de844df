// Semantic versions: parsing and precedence.

#include "platform/semver.hpp"

#include <algorithm>

namespace tarvex::platform {

namespace {

bool is_digits(std::string_view s) {
    return !s.empty() &&
           std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool is_identifier(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
               c == '-';
    });
}

// Empty pieces are kept, so "a..b" gives "a", "", "b" and an empty text gives one empty piece;
// that is how the callers come to reject stray dots. The views point into the caller's text.
std::vector<std::string_view> split_dots(std::string_view s) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto dot = s.find('.');
        parts.push_back(s.substr(0, dot));
        if (dot == s.npos)
            return parts;
        s.remove_prefix(dot + 1);
    }
}

std::optional<std::uint64_t> number(std::string_view s) {
    if (!is_digits(s) || (s.size() > 1 && s[0] == '0'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : s) {
        auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests for overflow before multiplying: after 1844674407370955161 a final 5 still fits
        // (UINT64_MAX), a final 6 is refused.
        if (value > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

int compare_identifiers(const std::string& a, const std::string& b) {
    bool an = is_digits(a), bn = is_digits(b);
    if (an && bn) {
        // No leading zeros, so the longer number is the larger, whatever its size.
        if (a.size() != b.size())
            return a.size() < b.size() ? -1 : 1;
        // Equal lengths without leading zeros: text order is numeric order.
        return a.compare(b);
    }
    // A numeric identifier ranks below an alphanumeric one, so 1.0.0-1 comes before 1.0.0-alpha.
    if (an != bn)
        return an ? -1 : 1;
    return a.compare(b);
}

} // namespace

std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    // The build goes first because it may contain hyphens: in "1.2.3+a-b" the dash must not start
    // a pre-release.
    if (auto plus = text.find('+'); plus != text.npos) {
        std::string_view build = text.substr(plus + 1);
        for (auto part : split_dots(build))
            if (!is_identifier(part))
                return std::nullopt;
        v.build = std::string(build);
        text = text.substr(0, plus);
    }
    if (auto dash = text.find('-'); dash != text.npos) {
        for (auto part : split_dots(text.substr(dash + 1))) {
            // Numeric identifiers carry no leading zeros; their size is not limited.
            if (!is_identifier(part) || (is_digits(part) && part.size() > 1 && part[0] == '0'))
                return std::nullopt;
            v.pre_release.emplace_back(part);
        }
        text = text.substr(0, dash);
    }
    auto core = split_dots(text);
    if (core.size() != 3)
        return std::nullopt;
    auto major = number(core[0]), minor = number(core[1]), patch = number(core[2]);
    if (!major || !minor || !patch)
        return std::nullopt;
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    return v;
}

int compare_precedence(const SemVer& a, const SemVer& b) {
    if (a.major != b.major)
        return a.major < b.major ? -1 : 1;
    if (a.minor != b.minor)
        return a.minor < b.minor ? -1 : 1;
    if (a.patch != b.patch)
        return a.patch < b.patch ? -1 : 1;
    // A pre-release comes before its release.
    if (a.pre_release.empty() || b.pre_release.empty())
        return a.pre_release.empty() == b.pre_release.empty() ? 0
                                                              : (a.pre_release.empty() ? 1 : -1);
    std::size_t n = std::min(a.pre_release.size(), b.pre_release.size());
    for (std::size_t i = 0; i < n; ++i)
        if (int c = compare_identifiers(a.pre_release[i], b.pre_release[i]); c != 0)
            return c < 0 ? -1 : 1;
    // All shared identifiers are equal, so the longer list ranks higher: 1.0.0-alpha comes before
    // 1.0.0-alpha.1.
    if (a.pre_release.size() == b.pre_release.size())
        return 0;
    return a.pre_release.size() < b.pre_release.size() ? -1 : 1;
}

} // namespace tarvex::platform
