// Address patterns for origins and scopes, and their matching.
#include "shell/url_pattern.hpp"

namespace tarvex::shell {

// Both views are walked once from the left. After a mismatch only the latest "*" is retried, since
// an earlier one taking more text could gain nothing. With "a*bc" and "abbc", the "*" first takes
// nothing, "c" then fails on the second "b", and the retry lets "*" take one "b".
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative wildcard match with one backtrack point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        // Tested before the literal case, or a "*" in the text would use up the wildcard as an
        // ordinary character.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    // The text is used up, so what remains of the pattern must be able to match nothing: "a**"
    // accepts "a", "a*b" does not.
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

platform::Result<UrlPattern> UrlPattern::parse(std::string_view pattern) {
    auto fail = [&](std::string why) {
        return platform::Result<UrlPattern>::failure("invalid address pattern \"" +
                                                     std::string(pattern) + "\": " + why);
    };
    auto parts = parse_url(pattern);
    if (!parts)
        return fail("not an absolute address");
    if (parts->host.empty())
        return fail("no host");
    UrlPattern result;
    result.text_ = std::string(pattern);
    // A pattern written without user or password does not restrict them.
    bool has_userinfo = pattern.find('@') != std::string_view::npos;
    // Same order as the values in matches(). The port gets no "*" when empty, and an empty pattern
    // accepts only an empty port.
    result.parts_ = {parts->scheme,
                     has_userinfo ? parts->username : "*",
                     has_userinfo ? parts->password : "*",
                     parts->host,
                     parts->port,
                     parts->path.empty() || parts->path == "/" ? "*" : parts->path,
                     parts->query.empty() ? "*" : parts->query,
                     parts->fragment.empty() ? "*" : parts->fragment};
    return result;
}

bool UrlPattern::matches(const UrlParts& url) const {
    const std::array<const std::string*, 8> values = {&url.scheme, &url.username, &url.password,
                                                      &url.host,   &url.port,     &url.path,
                                                      &url.query,  &url.fragment};
    for (std::size_t i = 0; i < parts_.size(); ++i)
        if (!glob_match(parts_[i], *values[i]))
            return false;
    return true;
}

bool UrlPattern::matches(std::string_view url) const {
    auto parts = parse_url(url);
    // An address that does not parse matches no pattern, not even one made of wildcards.
    return parts && matches(*parts);
}

} // namespace tarvex::shell
