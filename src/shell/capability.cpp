// Capabilities resolved at start, and the check of a page call against them.
#include "shell/capability.hpp"

#include "shell/local_pages.hpp"

namespace tarvex::shell {

platform::Result<std::vector<ResolvedCapability>> resolve(const std::vector<Capability>& grants) {
    using R = platform::Result<std::vector<ResolvedCapability>>;
    std::vector<ResolvedCapability> resolved;
    for (const auto& grant : grants) {
        ResolvedCapability r{grant, {}, {}};
        for (const auto& origin : grant.remote) {
            auto pattern = UrlPattern::parse(origin);
            // One bad pattern or command name fails the whole set, so a mistyped grant is reported
            // instead of being dropped.
            if (!pattern)
                return R::failure("capability " + grant.identifier + ": " + pattern.error());
            r.remote.push_back(std::move(*pattern));
        }
        for (const auto& command : grant.commands) {
            if (!is_stock_command(command))
                return R::failure("capability " + grant.identifier + ": \"" + command +
                                  "\" is not a stock command identifier");
            r.commands.insert(command);
        }
        resolved.push_back(std::move(r));
    }
    return resolved;
}

bool is_stock_command(std::string_view command) {
    constexpr std::string_view prefix = "plugin:";
    if (command.substr(0, prefix.size()) != prefix)
        return false;
    // Both parts around the bar must be non-empty. In "plugin:a|b" the bar is at 8, past the
    // 7-character prefix and before the last character; "plugin:|b" and "plugin:a|" fail.
    auto bar = command.find('|', prefix.size());
    return bar != std::string_view::npos && bar > prefix.size() && bar + 1 < command.size();
}

namespace {

bool covers_caller(const ResolvedCapability& grant, std::string_view window_label,
                   const std::optional<UrlParts>& page) {
    bool window_ok = false;
    for (const auto& pattern : grant.grant.windows)
        window_ok = window_ok || glob_match(pattern, window_label);
    // An address that did not parse matches no grant, not even one for local pages.
    if (!window_ok || !page)
        return false;
    if (grant.grant.local && is_local_page(*page))
        return true;
    for (const auto& pattern : grant.remote)
        if (pattern.matches(*page))
            return true;
    return false;
}

} // namespace

bool admits(const std::vector<ResolvedCapability>& grants, std::string_view command,
            std::string_view window_label, std::string_view page_url) {
    auto page = parse_url(page_url);
    bool stock = is_stock_command(command);
    // One grant must satisfy everything: a grant covering the window and another naming the
    // command do not add up. With no grants, nothing is admitted.
    for (const auto& grant : grants)
        if (covers_caller(grant, window_label, page) &&
            (!stock || grant.commands.contains(command)))
            return true;
    return false;
}

std::vector<std::string> scope_of(const std::vector<ResolvedCapability>& grants,
                                  std::string_view key, std::string_view window_label,
                                  std::string_view page_url) {
    auto page = parse_url(page_url);
    std::vector<std::string> allowed;
    for (const auto& grant : grants) {
        if (!covers_caller(grant, window_label, page))
            continue;
        // Limits from all covering grants are joined in grant order, duplicates included. An empty
        // result can mean that no grant covers the caller or that none has this key.
        if (auto it = grant.grant.scopes.find(std::string(key)); it != grant.grant.scopes.end())
            allowed.insert(allowed.end(), it->second.begin(), it->second.end());
    }
    return allowed;
}

} // namespace tarvex::shell
